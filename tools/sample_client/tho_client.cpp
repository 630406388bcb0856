// Stand-in for the game client: records how it was started, so a test or an
// operator can check what the launcher passed, then exits.
//
// Writes client_run.json into its working directory with the arguments (after
// the program name), the working directory, and the text of patches.ini found
// there (null when there is none).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);

    nlohmann::json record;
    record["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i)
        record["args"].push_back(argv[i]);
    record["working_dir"] = ec ? std::string() : cwd.string();
    std::ifstream patches("patches.ini", std::ios::binary);
    if (patches)
        record["patches_ini"] =
            std::string((std::istreambuf_iterator<char>(patches)), std::istreambuf_iterator<char>());
    else
        record["patches_ini"] = nullptr;

    // Write beside and rename, so a reader never sees half a record.
    {
        std::ofstream out("client_run.json.tmp", std::ios::binary | std::ios::trunc);
        out << record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        if (!out) {
            std::cerr << "tho_client: cannot write client_run.json\n";
            return 1;
        }
    }
    fs::rename("client_run.json.tmp", "client_run.json", ec);
    if (ec) {
        std::cerr << "tho_client: cannot write client_run.json: " << ec.message() << "\n";
        return 1;
    }
    std::cout << "tho_client: started with " << (argc - 1) << " arguments\n";
    return 0;
}
