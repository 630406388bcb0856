/*
 * Loads the operator's news list. parse_news validates the JSON and copies only the five string
 * members of each item into a fresh object, and load adds the file name to any error. NewsSource
 * keeps the parsed list behind a shared pointer. On each call, current() compares the file's stamp
 * under the mutex and re-reads the file only when the stamp changed; a failed re-read keeps the
 * old list, so callers get the last list that parsed. Without a file, open installs an empty list
 * and current never touches the disk.
 */
#include "refserver/news.hpp"

#include <array>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "refserver/log.hpp"

namespace refserver {

namespace {

// Every item must carry all of these as strings; any other member is dropped, so clients only ever
// see these keys.
constexpr std::array<const char*, 5> item_members = {"id", "date", "title", "category", "body"};

Expected<News> load(const std::filesystem::path& file) {
    auto text = core::read_file_text(file);
    if (!text)
        return failure("cannot read news file " + core::path_to_text(file));
    auto news = parse_news(*text);
    if (!news)
        return failure("news file " + core::path_to_text(file) + ": " + news.error());
    return news;
}

}  // namespace

Expected<News> parse_news(std::string_view text) {
    // Passing false makes the parser return a discarded value instead of throwing, which is
    // checked just below.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return failure("not valid JSON");
    News news;
    // A bare top-level array is used directly as the item list; an object must supply the list
    // under "items".
    const nlohmann::json* items = &doc;
    if (doc.is_object()) {
        if (!doc.contains("items"))
            return failure("\"items\" is missing");
        items = &doc["items"];
        if (doc.contains("credits")) {
            if (!doc["credits"].is_string())
                return failure("\"credits\" must be a string");
            news.credits = doc["credits"].get<std::string>();
        }
    }
    if (!items->is_array())
        return failure("\"items\" must be an array");
    for (std::size_t i = 0; i < items->size(); ++i) {
        const nlohmann::json& item = (*items)[i];
        // Positions in messages count from 1, so the first element is reported as "item 1".
        std::string where = "item " + std::to_string(i + 1);
        if (!item.is_object())
            return failure(where + " must be an object");
        nlohmann::json clean = nlohmann::json::object();
        for (const char* member : item_members) {
            auto it = item.find(member);
            if (it == item.end() || !it->is_string())
                return failure(where + ": \"" + member + "\" must be a string");
            clean[member] = *it;
        }
        news.items.push_back(std::move(clean));
    }
    return news;
}

Expected<std::unique_ptr<NewsSource>> NewsSource::open(const std::optional<std::filesystem::path>& file) {
    std::unique_ptr<NewsSource> source(new NewsSource());
    source->m_file = file;
    if (!file) {
        source->m_news = std::make_shared<News>();
        return source;
    }
    // The stamp is taken before the read, so an edit made while the file is being read shows up as
    // a new stamp on the next call and is loaded then.
    source->m_stamp = stamp_of(*file);
    auto news = load(*file);
    if (!news)
        return failure(news.error());
    source->m_news = std::make_shared<News>(std::move(*news));
    return source;
}

std::shared_ptr<const News> NewsSource::current() {
    std::lock_guard lock(m_mutex);
    if (!m_file)
        return m_news;
    auto stamp = stamp_of(*m_file);
    // A file with no stamp, such as a missing one, leaves the list as it is. The stamp is stored
    // even when the load fails, so a broken file is parsed again only after its next change, not
    // on every request.
    if (stamp && stamp != m_stamp) {
        m_stamp = stamp;
        auto news = load(*m_file);
        // A half-edited file keeps the previous list in place.
        if (news)
            m_news = std::make_shared<News>(std::move(*news));
        else
            log_line(news.error() + " (keeping the previous news)");
    }
    return m_news;
}

}  // namespace refserver
