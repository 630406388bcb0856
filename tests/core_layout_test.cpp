// The core's folders depend one way, and no module of it includes one that
// includes it back: read from the includes of the source tree itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Which core folders each core folder may include (itself always).
const std::map<std::string, std::set<std::string>> allowed_edges = {
    {"base", {}},
    {"platform", {"base"}},
    {"net", {"base", "platform"}},
    {"settings", {"base", "platform"}},
    {"server", {"base", "platform", "net", "settings"}},
    {"release", {"base", "platform", "net", "settings", "server"}},
    {"sync", {"base", "platform", "net", "settings", "server", "release"}},
    {"update", {"base", "platform", "net", "settings", "server", "release"}},
    {"launch", {"base", "platform", "net", "settings", "server"}},
};

// "src/core/net/detail/x.cpp" → "net"; empty outside the core.
std::string core_folder_of_file(const std::string& file) {
    const std::string prefix = "src/core/";
    if (file.rfind(prefix, 0) != 0)
        return {};
    return file.substr(prefix.size(), file.find('/', prefix.size()) - prefix.size());
}

// "core/net/http.hpp" → "net".
std::string core_folder_of_include(const std::string& included) {
    return included.substr(5, included.find('/', 5) - 5);
}

// Why `file` (relative to the repository) may not include "core/…" `included`; none when it may.
std::optional<std::string> include_violation(const std::string& file, const std::string& included) {
    const std::string to = core_folder_of_include(included);
    auto rule = allowed_edges.find(to);
    if (rule == allowed_edges.end() || included.find('/', 5) == std::string::npos)
        return file + " includes " + included + ", which is in no core folder";
    const std::string from = core_folder_of_file(file);
    if (included.find("/detail/") != std::string::npos && from != to)
        return file + " includes " + included + ", an inner header of " + to + "/";
    if (from.empty() || from == to)
        return std::nullopt;
    auto own = allowed_edges.find(from);
    if (own == allowed_edges.end())
        return file + " is in no known core folder";
    if (!own->second.contains(to))
        return file + " (" + from + "/) includes " + included + " (" + to + "/), against the core's direction";
    return std::nullopt;
}

// A module is a file without its extension: x.hpp and x.cpp are one.
using Graph = std::map<std::string, std::set<std::string>>;

// One chain of modules that leads back to where it started; empty when there is none.
std::vector<std::string> find_cycle(const Graph& graph) {
    std::map<std::string, int> state;  // 1: on the current path, 2: done
    std::vector<std::string> path;
    std::vector<std::string> cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        if (auto out = graph.find(node); out != graph.end()) {
            for (const std::string& next : out->second) {
                if (state[next] == 1) {
                    cycle.assign(std::find(path.begin(), path.end(), next), path.end());
                    cycle.push_back(next);
                    return true;
                }
                if (state[next] == 0 && visit(next))
                    return true;
            }
        }
        path.pop_back();
        state[node] = 2;
        return false;
    };
    for (const auto& [node, edges] : graph)
        if (state[node] == 0 && visit(node))
            return cycle;
    return {};
}

std::string module_of(std::string path) {
    return path.substr(0, path.rfind('.'));
}

struct SourceTree {
    std::vector<std::pair<std::string, std::string>> includes;  // file, "core/…"
};

SourceTree read_tree(const fs::path& root) {
    static const std::regex include_line(R"re(^\s*#\s*include\s*"(core/[^"]+)")re");
    SourceTree tree;
    for (const char* top : {"src", "tools"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".inc"))
                continue;
            const std::string file = entry.path().lexically_relative(root).generic_string();
            std::ifstream in(entry.path());
            std::string line;
            std::smatch match;
            while (std::getline(in, line))
                if (std::regex_search(line, match, include_line))
                    tree.includes.emplace_back(file, match[1].str());
        }
    }
    return tree;
}

TEST(CoreLayout, IncludesAreCheckedAgainstTheFolderTable) {
    struct Case {
        std::string file, included;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"src/core/sync/game_download.cpp", "core/net/http.hpp", true},             // downward
        {"src/core/net/http.cpp", "core/net/proxy.hpp", true},                      // own folder
        {"src/ui/app.cpp", "core/sync/run_sync.hpp", true},                         // from outside
        {"src/core/net/http.cpp", "core/net/detail/http_transfer.hpp", true},       // own inner header
        {"src/core/platform/file_io.cpp", "core/sync/partials.hpp", false},         // upward
        {"src/core/net/http.cpp", "core/settings/config.hpp", false},               // sideways
        {"src/core/sync/batch_download.cpp", "core/net/detail/http_transfer.hpp", false},
        {"src/ui/app.cpp", "core/net/detail/http_transfer.hpp", false},
        {"src/core/sync/x.cpp", "core/result.hpp", false},                          // no folder
    };
    for (const Case& c : cases)
        EXPECT_EQ(!include_violation(c.file, c.included).has_value(), c.allowed) << c.file << " → " << c.included;
}

TEST(CoreLayout, CyclesBetweenModulesAreFound) {
    EXPECT_TRUE(find_cycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}).empty());
    EXPECT_EQ(find_cycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(CoreLayout, TheSourceTreeKeepsTheDirection) {
    const SourceTree tree = read_tree(QV_SOURCE_DIR);
    ASSERT_GT(tree.includes.size(), 100u);  // the tree was found and read
    std::vector<std::string> violations;
    for (const auto& [file, included] : tree.includes) {
        if (auto why = include_violation(file, included))
            violations.push_back(*why);
        else if (!fs::exists(fs::path(QV_SOURCE_DIR) / "src" / included))
            violations.push_back(file + " includes " + included + ", which does not exist");
    }
    EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
}

TEST(CoreLayout, NoCoreModuleIncludesOneThatIncludesItBack) {
    Graph graph;
    for (const auto& [file, included] : read_tree(QV_SOURCE_DIR).includes) {
        if (file.rfind("src/core/", 0) != 0)
            continue;
        const std::string from = module_of(file.substr(4));
        const std::string to = module_of(included);
        // A folder's detail/ headers are the inside of its public modules, which
        // include them and whose types they use: that pair is one module.
        if (from != to && included.find("/detail/") == std::string::npos)
            graph[from].insert(to);
    }
    ASSERT_TRUE(graph.contains("core/sync/verify_and_download"));
    EXPECT_EQ(find_cycle(graph), std::vector<std::string>{});
}

}  // namespace
