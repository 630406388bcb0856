#pragma once

// The news list, read from an operator-edited JSON file and re-read when the
// file changes.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "refserver/expected.hpp"
#include "refserver/file_stamp.hpp"

namespace refserver {

struct News {
    nlohmann::json items = nlohmann::json::array();  // objects of id, date, title, category, body
    std::optional<std::string> credits;
};

// Either {"items": [...], "credits": "..."} (credits optional) or a bare array of
// items. Every item needs the five members as strings; others are dropped.
Expected<News> parse_news(std::string_view text);

class NewsSource {
  public:
    // Without a file the list is empty.
    static Expected<std::unique_ptr<NewsSource>> open(const std::optional<std::filesystem::path>& file);

    std::shared_ptr<const News> current();

  private:
    NewsSource() = default;
    std::optional<std::filesystem::path> m_file;
    std::mutex m_mutex;
    std::optional<FileStamp> m_stamp;
    std::shared_ptr<const News> m_news;
};

}  // namespace refserver
