// The command tree of qeda, made afresh for every command line so that a
// script (qeda run) parses each of its lines with clean options.
#include "tool.h"

namespace qeda_tool {

std::unique_ptr<CLI::App> MakeApp(Context& context) {
    auto app = std::make_unique<CLI::App>(
        "qeda: the QEDA data-acquisition boards from the command line.\n"
        "Runs the qedrix driver and qedalib against a rack of simulated boards\n"
        "(the default rack, or the file --rack or QEDA_RACK names).",
        "qeda");
    app->require_subcommand(1);
    // Shared flags may also follow the command: qeda list --rack FILE.
    app->fallthrough();
    app->footer("Boards are named by device ID and instance: B101, B101:1, 0xC401.\n"
                "Exit status: 0 success, 1 board missing or request failed, 2 usage error.");
    app->set_version_flag("--version", std::string("qeda ") + Version(), "Print the version and exit");
    app->add_option("--rack", context.rackPath,
                    "Rack file to boot the machine with (default: $QEDA_RACK, else the "
                    "embedded default rack)")
        ->type_name("FILE");

    AddListCommand(*app, context);
    AddInfoCommand(*app, context);
    AddDioCommand(*app, context);
    AddAnalogCommands(*app, context);
    AddScanFileCommands(*app, context);
    AddEepromCommand(*app, context);
    AddRegsCommand(*app, context);
    AddRackCommand(*app, context);
    AddRunCommand(*app, context);
    AddDemoCommand(*app, context);
    AddCounterCommand(*app, context);
    AddFreqCommand(*app, context);
    AddEncoderCommand(*app, context);
    AddPulseCommand(*app, context);
    AddScanCommand(*app, context);
    AddSimCommand(*app, context);
    AddIntCommand(*app, context);
    return app;
}

}  // namespace qeda_tool
