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

class AccountStore {
  public:
    static Expected<std::unique_ptr<AccountStore>> open(const std::filesystem::path& database,
                                                        std::uint32_t pbkdf2_iterations);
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
    AccountStore(sqlite3* db, std::uint32_t iterations) : m_db(db), m_iterations(iterations) {}
    ApiResult<SignedIn> issue_token(const Account& account);

    sqlite3* m_db;
    std::uint32_t m_iterations;
    // One connection shared by the server's worker threads; every use of it
    // holds this lock. Password hashing happens outside it.
    std::mutex m_mutex;
};

}  // namespace refserver
