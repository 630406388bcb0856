/*
 * Keeps accounts, sign-in tokens and issued game sessions in one SQLite connection shared by all
 * callers. After open, every database use goes through Statement while holding m_mutex: a prepared
 * statement that binds values and copies results out. Password hashing runs outside that lock,
 * inside a WorkSlots slot. open sets up the file, schema and usual work factor before any instance
 * exists. On success register_account and sign_in both end in issue_token, which takes the lock
 * itself, so they must release theirs first. Expired tokens and old game sessions are deleted
 * lazily, whenever a new one is written.
 */
#include "refserver/account_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "refserver/log.hpp"
#include "refserver/passwords.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace refserver {

namespace {

constexpr const char* schema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_salt BLOB NOT NULL,
    password_hash BLOB NOT NULL,
    password_iterations INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    is_admin INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tokens (
    token_sha256 TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS game_sessions (
    sid_sha256 TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS game_sessions_created ON game_sessions(created_at);
)sql";

constexpr std::size_t token_bytes = 32;
// Game sessions older than this are of no further use to anyone.
constexpr std::int64_t session_retention_secs = 24 * 3600;

// Wall-clock seconds since the Unix epoch, the unit of every created_at column and of every
// cut-off computed below.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the connection's most recent error, so it must be called right after the failing call,
// before another statement on the connection replaces the message. Every database failure reaches
// the client as the same 500 text.
ApiFailure internal(sqlite3* db, const char* what) {
    // The message goes to the operator's console; the client learns nothing of it.
    log_line(std::string("database error while ") + what + ": " + sqlite3_errmsg(db));
    return ApiFailure{500, "Internal server error."};
}

// A prepared statement; values are only ever bound, never spliced into SQL.
class Statement {
  public:
    // A failed prepare leaves m_stmt null. ok() reports it and step() answers SQLITE_ERROR, so
    // callers test ok() before binding and take the error text from the connection.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    // sqlite3_finalize takes a null statement as a no-op, so a failed prepare needs no special
    // case here.
    ~Statement() { sqlite3_finalize(m_stmt); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view or vector may go away
    // before step(). The size is passed explicitly, so the text needs no terminating NUL.
    Statement& bind(int index, std::string_view text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& bind(int index, const std::vector<unsigned char>& blob) {
        sqlite3_bind_blob(m_stmt, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }

    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // sqlite3_column_bytes is read after sqlite3_column_text, so it gives the length of that text
    // form without its terminator. A NULL column gives an empty string.
    std::string text(int column) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                 : std::string();
    }
    // A zero-length blob comes back as a null pointer, which likewise gives an empty vector.
    std::vector<unsigned char> blob(int column) const {
        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, column));
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column));
        return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

// ASCII letters, digits, underscore and hyphen only; every byte of a multi-byte UTF-8 character
// fails.
bool is_username_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Lengths are counted in bytes. The name allows ASCII only, so its 3–32 bytes are also characters.
// The password minimum of 6 bytes can be met by three two-byte characters. Example: 'ab' fails on
// length, 'a.b' on the character rule.
std::optional<std::string> credentials_problem(std::string_view username, std::string_view password) {
    if (username.size() < 3 || username.size() > 32)
        return "Username must be 3–32 characters.";
    for (char c : username)
        if (!is_username_char(c))
            return "Username can use letters, numbers, _ or -.";
    if (password.size() < 6)
        return "Password must be at least 6 characters.";
    return std::nullopt;
}

// Builds a ready store in this order: folder and file permissions, connection, schema, then the
// work factor sign_in spends on unknown names. Errors here are plain text for the operator, not
// ApiFailure.
Expected<std::unique_ptr<AccountStore>> AccountStore::open(const std::filesystem::path& database,
                                                           const AccountLimits& limits) {
    // A failure to create the folder is not reported here; it shows up as the open error below.
    std::error_code ec;
    if (database.has_parent_path())
        std::filesystem::create_directories(database.parent_path(), ec);
#ifndef _WIN32
    // Only hashes live in the file, but there is no reason for others to read
    // them; an existing file or folder is tightened too, on every start.
    int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Creating the file here, before SQLite does, sets its mode at creation. fchmod then applies
    // 0600 whatever the umask or the mode of an existing file. SQLite takes an empty file as a new
    // database.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    if (database.has_parent_path())
        ::chmod(database.parent_path().c_str(), 0700);
#endif
        // SQLite takes the platform's bytes on POSIX and UTF-8 on Windows.
#ifdef _WIN32
    std::string name = core::path_to_text(database);
#else
    std::string name = database.native();
#endif
    sqlite3* db = nullptr;
    // FULLMUTEX opens the connection in serialized mode, in which SQLite itself serializes calls
    // made from several threads.
    int rc = sqlite3_open_v2(name.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return failure("cannot open database " + core::path_to_text(database) + ": " + message);
    }
    // While another connection holds the file locked, statements retry for up to 5000 ms before
    // failing with a busy error.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_close(db);
        return failure("cannot prepare database " + core::path_to_text(database) + ": " + message);
    }
    // The most common stored work factor; a fresh database has only the new one.
    std::uint32_t usual = limits.pbkdf2_iterations;
    {
        // Groups stored hashes by work factor and picks the largest group; on a tie the higher
        // factor wins. Example: 3 accounts at 100000 and 5 at 200000 give 200000, and 4 and 4 also
        // give 200000. An empty table returns no row, leaving the configured factor.
        Statement most(db,
                       "SELECT password_iterations FROM accounts GROUP BY password_iterations "
                       "ORDER BY COUNT(*) DESC, password_iterations DESC LIMIT 1");
        if (most.ok() && most.step() == SQLITE_ROW && most.integer(0) > 0)
            usual = static_cast<std::uint32_t>(most.integer(0));
    }
    return std::unique_ptr<AccountStore>(new AccountStore(db, limits, usual));
}

// hardware_concurrency may report 0 when unknown, hence the floor of one slot.
AccountStore::AccountStore(sqlite3* db, const AccountLimits& limits, std::uint32_t usual_iterations)
    : m_db(db),
      m_limits(limits),
      m_usual_iterations(usual_iterations),
      m_hash_slots(limits.hash_slots != 0 ? limits.hash_slots
                                          : std::max(1u, std::thread::hardware_concurrency())) {}

AccountStore::~AccountStore() {
    sqlite3_close(m_db);
}

// The name is checked under the lock, hashed without it, and inserted under the lock again. The
// first check only spares a pointless hash; the UNIQUE constraint decides a race. Both lock scopes
// close before issue_token, which locks the same non-recursive mutex.
ApiResult<SignedIn> AccountStore::register_account(std::string_view username, std::string_view password) {
    if (auto problem = credentials_problem(username, password))
        return tl::unexpected(ApiFailure{400, *problem});
    const ApiFailure taken{409, "Username already taken."};
    {
        std::lock_guard lock(m_mutex);
        Statement exists(m_db, "SELECT 1 FROM accounts WHERE username = ?");
        if (!exists.ok())
            return tl::unexpected(internal(m_db, "looking up a username"));
        int rc = exists.bind(1, username).step();
        if (rc == SQLITE_ROW)
            return tl::unexpected(taken);
        if (rc != SQLITE_DONE)
            return tl::unexpected(internal(m_db, "looking up a username"));
    }
    // The slow part runs without the lock so sign-ins of others are not held up,
    // and in one of a few slots so a flood of attempts queues behind itself
    // instead of starving every other request of the processor.
    PasswordHash hashed;
    {
        WorkSlots::Held slot(m_hash_slots);
        // New accounts always get the configured factor, whatever m_usual_iterations holds.
        hashed = hash_password(password, m_limits.pbkdf2_iterations);
    }
    Account account;
    {
        std::lock_guard lock(m_mutex);
        Statement insert(m_db,
                         "INSERT INTO accounts (username, password_salt, password_hash, password_iterations, "
                         "created_at) VALUES (?, ?, ?, ?, ?)");
        if (!insert.ok())
            return tl::unexpected(internal(m_db, "creating an account"));
        std::int64_t now = unix_now();
        int rc = insert.bind(1, username)
                     .bind(2, hashed.salt)
                     .bind(3, hashed.hash)
                     .bind(4, static_cast<std::int64_t>(hashed.iterations))
                     .bind(5, now)
                     .step();
        // Someone else took the name while the password was being hashed.
        if (rc == SQLITE_CONSTRAINT)
            return tl::unexpected(taken);
        if (rc != SQLITE_DONE)
            return tl::unexpected(internal(m_db, "creating an account"));
        // Read under the same lock as the insert, so no other insert on this shared connection can
        // change the last row id in between.
        account.id = sqlite3_last_insert_rowid(m_db);
        account.username = std::string(username);
        account.created_at = now;
    }
    return issue_token(account);
}

// An unknown name and a wrong password both end in the same 401 text. The lookup follows NOCASE,
// so the returned account carries the stored spelling of the name, not the one typed.
ApiResult<SignedIn> AccountStore::sign_in(std::string_view username, std::string_view password) {
    const ApiFailure refused{401, "Invalid username or password."};
    std::optional<Account> account;
    PasswordHash stored;
    {
        std::lock_guard lock(m_mutex);
        Statement find(m_db,
                       "SELECT id, username, created_at, is_admin, password_salt, password_hash, "
                       "password_iterations FROM accounts WHERE username = ?");
        if (!find.ok())
            return tl::unexpected(internal(m_db, "signing in"));
        int rc = find.bind(1, username).step();
        if (rc == SQLITE_ROW) {
            // Values are copied out while the statement is alive and the lock is held. The hash
            // check afterwards uses only these copies.
            account = Account{find.integer(0), find.text(1), find.integer(2), find.integer(3) != 0};
            stored.salt = find.blob(4);
            stored.hash = find.blob(5);
            // Each hash is checked with the factor it was made with, so accounts hashed under an
            // older setting still sign in.
            stored.iterations = static_cast<std::uint32_t>(find.integer(6));
        } else if (rc != SQLITE_DONE) {
            return tl::unexpected(internal(m_db, "signing in"));
        }
    }
    bool accepted = false;
    {
        WorkSlots::Held slot(m_hash_slots);
        if (account) {
            accepted = verify_password(password, stored);
        } else {
            // Spend the work the stored accounts cost, so the answer's timing
            // does not tell which usernames exist.
            (void)hash_password(password, m_usual_iterations);
        }
    }
    if (!accepted)
        return tl::unexpected(refused);
    return issue_token(*account);
}

// Runs three autocommitted statements under one lock. Expired tokens of all accounts are removed,
// the new token's digest is stored, and the account is cut down to its newest tokens. Only the
// SHA-256 hex of the token reaches the table.
ApiResult<SignedIn> AccountStore::issue_token(const Account& account) {
    std::string token = random_hex(token_bytes);
    std::int64_t now = unix_now();
    std::lock_guard lock(m_mutex);
    Statement prune(m_db, "DELETE FROM tokens WHERE created_at < ?");
    // Example: with a 30-day lifetime (2,592,000 s) and now = 3,000,000, tokens created before
    // 408,000 are deleted.
    if (!prune.ok() || prune.bind(1, now - m_limits.token_lifetime.count()).step() != SQLITE_DONE)
        return tl::unexpected(internal(m_db, "pruning tokens"));
    Statement insert(m_db, "INSERT INTO tokens (token_sha256, account_id, created_at) VALUES (?, ?, ?)");
    if (!insert.ok() ||
        insert.bind(1, core::sha256_hex(token)).bind(2, account.id).bind(3, now).step() != SQLITE_DONE)
        return tl::unexpected(internal(m_db, "issuing a token"));
    // Every sign-in adds a token; the oldest beyond the limit are signed out.
    Statement trim(m_db,
                   "DELETE FROM tokens WHERE account_id = ?1 AND rowid NOT IN (SELECT rowid FROM tokens "
                   "WHERE account_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2)");
    // Ties within one second are broken by rowid, so the order is total. Example: with a limit of
    // 10 and ten tokens stored, the new eleventh keeps the ten newest and deletes the oldest.
    if (!trim.ok() ||
        trim.bind(1, account.id).bind(2, static_cast<std::int64_t>(m_limits.tokens_per_account)).step() !=
            SQLITE_DONE)
        return tl::unexpected(internal(m_db, "trimming tokens"));
    return SignedIn{account, std::move(token)};
}

// Expiry is checked in the query itself, so a token past its lifetime is refused even if no
// sign-in has pruned it yet. Example: a token created at T with a 2,592,000 s lifetime is accepted
// up to and including T + 2,592,000.
ApiResult<std::optional<Account>> AccountStore::account_for_token(std::string_view token) {
    // An empty token is answered without touching the database.
    if (token.empty())
        return std::optional<Account>();
    // Looked up by digest: the table never sees the token itself, and timing of
    // the index search reveals nothing about any stored token.
    std::string digest = core::sha256_hex(token);
    std::lock_guard lock(m_mutex);
    Statement find(m_db,
                   "SELECT a.id, a.username, a.created_at, a.is_admin, t.token_sha256 FROM tokens t "
                   "JOIN accounts a ON a.id = t.account_id WHERE t.token_sha256 = ? AND t.created_at >= ?");
    if (!find.ok())
        return tl::unexpected(internal(m_db, "checking a token"));
    int rc = find.bind(1, digest).bind(2, unix_now() - m_limits.token_lifetime.count()).step();
    if (rc == SQLITE_DONE)
        return std::optional<Account>();
    if (rc != SQLITE_ROW)
        return tl::unexpected(internal(m_db, "checking a token"));
    // A second comparison of the stored digest with the computed one, done in constant time. A
    // mismatch answers as an unknown token.
    if (!constant_time_equal(find.text(4), digest))
        return std::optional<Account>();
    return std::optional<Account>(
        Account{find.integer(0), find.text(1), find.integer(2), find.integer(3) != 0});
}

// Deleting an unknown or already removed token still ends in SQLITE_DONE, so revoking can be
// repeated and reports success each time.
ApiResult<void> AccountStore::revoke_token(std::string_view token) {
    std::lock_guard lock(m_mutex);
    Statement remove(m_db, "DELETE FROM tokens WHERE token_sha256 = ?");
    if (!remove.ok() || remove.bind(1, core::sha256_hex(token)).step() != SQLITE_DONE)
        return tl::unexpected(internal(m_db, "revoking a token"));
    return {};
}

// Same shape as issue_token: expired rows of all accounts are pruned, the new one is inserted, and
// the account is trimmed to its newest sessions_per_account. A session id already recorded breaks
// the primary key, and that failed step is returned as a 500.
ApiResult<void> AccountStore::record_game_session(std::int64_t account_id, std::string_view sid) {
    std::int64_t now = unix_now();
    std::lock_guard lock(m_mutex);
    Statement prune(m_db, "DELETE FROM game_sessions WHERE created_at < ?");
    // Example: with now = 100000 the cut-off is 13600, so sessions created before it are deleted.
    if (!prune.ok() || prune.bind(1, now - session_retention_secs).step() != SQLITE_DONE)
        return tl::unexpected(internal(m_db, "pruning game sessions"));
    Statement insert(m_db, "INSERT INTO game_sessions (sid_sha256, account_id, created_at) VALUES (?, ?, ?)");
    if (!insert.ok() ||
        insert.bind(1, core::sha256_hex(sid)).bind(2, account_id).bind(3, now).step() != SQLITE_DONE)
        return tl::unexpected(internal(m_db, "recording a game session"));
    // One account asking again and again keeps only its newest few.
    Statement trim(m_db,
                   "DELETE FROM game_sessions WHERE account_id = ?1 AND rowid NOT IN (SELECT rowid FROM "
                   "game_sessions WHERE account_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2)");
    if (!trim.ok() ||
        trim.bind(1, account_id).bind(2, static_cast<std::int64_t>(m_limits.sessions_per_account)).step() !=
            SQLITE_DONE)
        return tl::unexpected(internal(m_db, "trimming game sessions"));
    return {};
}

// COUNT always yields one row, so anything but SQLITE_ROW is a database error. Example: a 300 s
// window at now = 1000 counts accounts with a session created at 700 or later. The
// game_sessions_created index serves this range.
ApiResult<std::uint64_t> AccountStore::players_online(std::chrono::seconds window) {
    std::lock_guard lock(m_mutex);
    Statement count(m_db, "SELECT COUNT(DISTINCT account_id) FROM game_sessions WHERE created_at >= ?");
    if (!count.ok() || count.bind(1, unix_now() - window.count()).step() != SQLITE_ROW)
        return tl::unexpected(internal(m_db, "counting players"));
    return static_cast<std::uint64_t>(count.integer(0));
}

}  // namespace refserver
