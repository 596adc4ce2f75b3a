// zembrik: the desktop client.

#include <QtQml/QQmlExtensionPlugin>

#include "main/program.hpp"

Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

int main(int argc, char** argv) { return zb::program::run_program(argc, argv); }
