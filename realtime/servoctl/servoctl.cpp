// servoctl: see what every servo of a running servod (or servosim) is doing,
// and have it read its configuration again, over its control socket.
//
//   servoctl [--control PATH] status [--json] [NAME...]
//   servoctl [--control PATH] watch
//   servoctl [--control PATH] reload
#include <cstdio>
#include <exception>
#include <cstring>
#include <getopt.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arguments.h"
#include "control_client.h"
#include "line_output.h"
#include "servo_rows.h"
#include "watch.h"

namespace {
constexpr const char *program = "servoctl";
// Ten seconds for each status or reload reply. watch uses its own shorter wait.
constexpr int reply_timeout_ms = 10000;

void usage(std::FILE *to)
{
    std::fputs("usage: servoctl [--control PATH] status [--json] [NAME...]\n"
               "       servoctl [--control PATH] watch\n"
               "       servoctl [--control PATH] reload\n",
               to);
}

void help()
{
    usage(stdout);
    std::printf("\n"
                "Ask a running servod (or servosim) what every servo is doing, or have servod\n"
                "read its configuration file again, over its control socket.\n"
                "  status [NAME...]  one row a servo: its width and target, whether it moves\n"
                "                    or is released, and its counts; --json: the reply as it came\n"
                "  watch             the same for every servo, on the whole terminal, ten times\n"
                "                    a second; q or Ctrl-C ends it\n"
                "  reload            read the configuration again (root or servod's user)\n"
                "  --control PATH    the socket, default %s\n",
                SERVOD_CONTROL_SOCKET);
}

// Prints why under the program's name and returns 1, the status for a failed operation. Usage
// errors return 2 instead.
int fail(const std::string &why)
{
    complain(program, "%s", why.c_str());
    return 1;
}

int reload(control_client &client)
{
    std::string reply, why;
    if (!client.ask("reload", reply, reply_timeout_ms, why))
        return fail(why);
    // This parse does not throw: text that is not JSON becomes a discarded value.
    const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail("the server's reply is not JSON");
    // A reply without a "reload" key gives "", which ends at the not-a-reload failure below unless
    // there is an error.
    const std::string what = j.value("reload", "");
    // What the server says reaches the terminal with no byte that could drive it.
    const std::string error = !j.contains("error")          ? ""
                              : j["error"].is_string() ? shown(j["error"].get<std::string>())
                                                       : j["error"].dump();
    // A failed reload is reported with the server's error if it gave one, and as "the reload
    // failed; nothing changed" if not.
    if (what == "failed")
        return fail((error.empty() ? "the reload failed" : error) + "; nothing changed");
    if (!error.empty())
        return fail(error);
    // A queued reload counts as success. It prints the server's note, or a default one when the
    // note is missing.
    if (what == "queued") {
        std::printf("reload queued: %s\n", j.value("note", std::string("another is under way")).c_str());
        return 0;
    }
    if (what != "done")
        return fail("the server's reply is not a reload's");
    std::string said = "reload done:";
    for (const char *list : {"kept", "changed", "added", "removed"})
        if (j.contains(list) && j[list].is_array())
            said += " " + std::to_string(j[list].size()) + " " + list + ",";
    // Drops the trailing comma of the last list, e.g. "reload done: 3 kept, 1 added". With no
    // lists at all it drops the colon instead.
    said.pop_back();
    std::printf("%s\n", said.c_str());
    int status = 0;
    // The summary is printed first. Then each servo that failed to reload is reported by name, and
    // the exit status becomes 1.
    for (const auto &f : j.value("failed", nlohmann::json::array())) {
        complain(program, "[%s]: %s", shown(f.value("name", std::string())).c_str(),
                 shown(f.value("error", std::string())).c_str());
        status = 1;
    }
    for (const auto &n : j.value("notes", nlohmann::json::array()))
        if (n.is_string())
            std::printf("note: %s\n", shown(n.get<std::string>()).c_str());
    return status;
}
int run(int argc, char **argv)
{
    static const option longs[] = {{"control", required_argument, nullptr, 'c'},
                                   {"json", no_argument, nullptr, 'j'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    std::string path = SERVOD_CONTROL_SOCKET;
    bool as_json = false;
    // opterr 0 and the leading ':' in the option string keep getopt silent and make it return ':'
    // for a missing argument. That case falls to the default branch along with unknown options.
    opterr = 0;
    int opt;
    // Options may come before or after the command, as with most tools.
    while ((opt = getopt_long(argc, argv, ":hc:", longs, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            help();
            return 0;
        case 'c':
            // An empty --control would name no socket, so it is a usage error.
            if (optarg[0] == '\0') {
                report_invalid(program, "control socket", optarg);
                return 2;
            }
            path = optarg;
            break;
        case 'j':
            as_json = true;
            break;
        default:
            report_bad_option(program, opt, argv);
            usage(stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        complain(program, "no command: status, watch or reload");
        usage(stderr);
        return 2;
    }
    const std::string command = argv[optind];
    // Everything after the command is taken as a servo name, since getopt has already moved the
    // options ahead of the non-options.
    const std::vector<std::string> names(argv + optind + 1, argv + argc);
    const bool known = command == "status" || command == "watch" || command == "reload";
    // Only status takes names or --json. For example, "reload NAME" or "watch --json" exits with
    // status 2.
    if (!known || (command != "status" && (!names.empty() || as_json))) {
        if (!known)
            report_invalid(program, "command", command.c_str(), " (status, watch or reload)");
        else
            complain(program, "%s takes no %s", command.c_str(), as_json ? "--json" : "names");
        usage(stderr);
        return 2;
    }
    for (const std::string &n : names) {
        // Names are joined into a space-separated request line, so whitespace would split a name
        // and a newline would end the request early. Names over 256 bytes are refused as well.
        if (n.find_first_of(" \t\r\n") != std::string::npos || n.size() > 256) {
            report_invalid(program, "servo name", n.c_str());
            return 2;
        }
    }
    // This is checked before connecting, so a watch without a terminal opens no connection.
    if (command == "watch" && !watch_can_draw())
        return 1;
    control_client client;
    std::string why;
    if (!client.connect(path, why))
        return fail(why);
    if (command == "watch")
        return watch(client, path);
    if (command == "reload")
        return reload(client);
    std::string request = "status";
    for (const std::string &n : names)
        request += " " + n;
    std::string reply;
    if (!client.ask(request, reply, reply_timeout_ms, why))
        return fail(why);
    std::vector<servo_row> rows;
    // The reply is parsed even with --json. A reply that carries an error or has no servo list
    // fails instead of being printed.
    if (!parse_rows(reply, rows, why))
        return fail(why);
    if (as_json)
        std::printf("%s\n", reply.c_str());
    else
        std::fputs(format_table(rows).c_str(), stdout);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    // A reply whose parts are not of the kinds expected (a number where a
    // name should be) is a failed operation, not an abort.
    try {
        // nlohmann::json's typed reads throw when a value is of another kind, e.g.
        // get<std::string> on a number. Such a throw ends here with status 1.
        return run(argc, argv);
    } catch (const std::exception &e) {
        complain(program, "the server's reply is not what it should be: %s", e.what());
        return 1;
    }
}
