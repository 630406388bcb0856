#pragma once

// Accounts, sign-in tokens and issued game sessions in one SQLite file.
// Passwords are kept only as PBKDF2 hashes and tokens only as SHA-256 digests, so
// a copy of the file gives away no credential.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "refserver/expected.hpp"
#include "refserver/throttle.hpp"

struct sqlite3;

namespace refserver {

// A refusal or failure that becomes an HTTP error status with {"error": message}.
struct ApiFailure {
    int status = 500;
    std::string message;
};

template <class T>
using ApiResult = tl::expected<T, ApiFailure>;

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::int64_t created_at = 0;  // seconds since the Unix epoch
    bool is_admin = false;
};

struct SignedIn {
    Account account;
    std::string token;  // handed to the client once, never stored
};

// The launcher's own rules for a new account, with its messages; absent when
// the pair is acceptable.
std::optional<std::string> credentials_problem(std::string_view username, std::string_view password);

struct AccountLimits {
    std::uint32_t pbkdf2_iterations = 200'000;
    // A token is refused this long after sign-in.
    std::chrono::seconds token_lifetime{30 * 24 * 3600};
    // Each sign-in adds a token; beyond this many the oldest are dropped.
    std::size_t tokens_per_account = 10;
    // Game sessions kept per account (the newest); only the player count uses them.
    std::size_t sessions_per_account = 20;
    // Password hashes running at once; 0 means the number of cores.
    std::size_t hash_slots = 0;
};

class AccountStore {
  public:
    static Expected<std::unique_ptr<AccountStore>> open(const std::filesystem::path& database,
                                                        const AccountLimits& limits);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    ApiResult<SignedIn> register_account(std::string_view username, std::string_view password);
    ApiResult<SignedIn> sign_in(std::string_view username, std::string_view password);
    // The account a token belongs to; absent for an unknown or revoked token.
    ApiResult<std::optional<Account>> account_for_token(std::string_view token);
    ApiResult<void> revoke_token(std::string_view token);

    // Notes that a game session was issued; the session id is kept hashed.
    ApiResult<void> record_game_session(std::int64_t account_id, std::string_view sid);
    // Accounts that received a game session within the last `window`.
    ApiResult<std::uint64_t> players_online(std::chrono::seconds window);

  private:
    AccountStore(sqlite3* db, const AccountLimits& limits, std::uint32_t usual_iterations);
    ApiResult<SignedIn> issue_token(const Account& account);

    sqlite3* m_db;
    AccountLimits m_limits;
    // The work factor most stored hashes use: a sign-in for an unknown name
    // spends that much, whatever new hashes get.
    std::uint32_t m_usual_iterations;
    WorkSlots m_hash_slots;
    // One connection shared by the server's worker threads; every use of it
    // holds this lock. Password hashing happens outside it.
    std::mutex m_mutex;
};

}  // namespace refserver
