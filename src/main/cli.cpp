/*
 * Turns the process arguments into CliArgs with CLI11. Each option is bound to a local variable,
 * the arguments are parsed, and on a parse error or a help or version request only an exit status
 * comes back. Otherwise the options that were actually given are copied into the optional fields
 * of CliArgs. The --after-update value goes through parse_pid twice: once in the validator to
 * reject bad input, and once afterwards to store the number.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include "core/base/text.hpp"
#include "core/release/build_identity.hpp"
#include "core/settings/config.hpp"

namespace launcher {

namespace {

// Only decimal text from 0 to UINT32_MAX passes. "1234" gives 1234, while "", "-1" and "+5" fail
// the digit test. "4294967296" passes the digit test but fails the range check.
std::optional<std::uint32_t> parse_pid(const std::string& text) {
    // Plain decimal only: the parser's own number reading would also take 0x10 or 010.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    auto value = core::parse_u64(text);
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

CliOutcome parse_command_line(const std::vector<std::string>& args) {
    CLI::App app{
        "Quorvale Auto-Updating Standalone Launcher (non-commercial private fan project; full credits to "
        "Vantorri GmbH)",
        "veyl-launcher"};
    // The bare version first, then what an operator compares with the build=N they sign.
    app.set_version_flag("-V,--version", [] { return core::version_text(core::built_in_identity()); });

    // "play" is the default tab, and capture_default_str makes the help text show it.
    std::string server, game_dir, tab = "play", after_update;
    bool no_auto_update = false, check_only = false, diagnose = false;
    auto* server_opt = app.add_option("--server", server, "Override the HTTP launcher/patch server URL")
                           ->type_name("SERVER");
    auto* game_dir_opt =
        app.add_option("--game-dir", game_dir, "Override the local game directory (defaults to ./spiel)")
            ->type_name("GAME_DIR");
    app.add_option("--initial-tab", tab, "Initial tab to open in the launcher UI")
        ->type_name("INITIAL_TAB")
        ->check(CLI::IsMember({"play", "settings", "credits"}))
        ->capture_default_str();
    // The empty group hides this internal option from the help output. The option still parses
    // normally.
    auto* after_update_opt =
        app.add_option(
               "--after-update", after_update,
               "Internal flag passed automatically after an in-place launcher self-update to clean up the "
               "previous binary")
            ->type_name("AFTER_UPDATE_PID")
            ->check(CLI::Validator(
                [](std::string& value) {
                    // An empty string tells CLI11 the value is accepted. Any other string becomes
                    // the error message, parse then throws, and the status is 2.
                    return parse_pid(value)
                               ? std::string()
                               : "--after-update: " + value + " is not a number from 0 to 4294967295";
                },
                "UINT32"))
            ->group("");
    app.add_flag("--no-auto-update", no_auto_update,
                 "Disable automatic startup self-update (useful for headless capture or local dev testing)");
    auto* check_only_opt =
        app.add_flag("--check-only", check_only,
                     "Validate configuration and optionally query server status without launching the GUI");
    // Giving both --diagnose and --check-only makes excludes throw a parse error, so the exit
    // status is 2.
    app.add_flag("--diagnose", diagnose,
                 "Print a report for a support request without launching the GUI: version, system, settings "
                 "(the sign-in token left out), server status, game files that differ from the manifest "
                 "(nothing is downloaded or written) and the end of the log")
        ->excludes(check_only_opt);

    try {
        // CLI11 wants the arguments in reverse order when given as a vector.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error. It returns 0 only for help and
        // version, and every other code is reported as 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    CliArgs cli;
    // An option handle converts to true only when the option appeared on the command line.
    // Otherwise the optional field stays empty and the configured value applies.
    if (*server_opt)
        cli.server = server;
    // The arguments are UTF-8 on every platform (main.cpp converts them on Windows).
    if (*game_dir_opt)
        cli.game_dir = core::path_from_utf8(game_dir);
    // IsMember already limited tab to the three names, so any value other than "settings" or
    // "credits" here is "play".
    cli.initial_tab = tab == "settings"  ? core::Tab::Settings
                      : tab == "credits" ? core::Tab::Credits
                                         : core::Tab::Play;
    // The validator has already accepted this text, so parse_pid returns a value here.
    if (*after_update_opt)
        cli.after_update_pid = parse_pid(after_update);
    cli.no_auto_update = no_auto_update;
    cli.check_only = check_only;
    cli.diagnose = diagnose;
    return cli;
}

}  // namespace launcher
