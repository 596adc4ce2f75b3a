// zembrik: the desktop client.

#include <QtQml/QQmlExtensionPlugin>

#include "main/program.hpp"
#include "zb/base/large_buffers.hpp"

// A statically linked QML plugin needs this import, or its types may never be registered.
Q_IMPORT_QML_PLUGIN(Zembrik_Spike_plugin)

int main(int argc, char** argv) {
  zb::keep_freed_large_buffers_for_reuse();
  return zb::program::run_program(argc, argv);
}
