// Entry point of the server: registers the host's process variables, runs the
// start-up and then keeps the main thread asleep for the life of the process.
#include <chrono>
#include <thread>

#include "plg/plgbase/startup.h"
#include "plg/plgbase/startup_loaders.h"
#include "rt/proc.h"
#include "sp/mqttv5/mqttv5_client.h"

int main(int argc, char** argv) {
  rt::SetProcessArgs(argc, argv);
  plgbase::RegisterHostVars();
  mqttv5::RegisterMqttV5Client();
  plgbase::RunStartup(plgbase::StartupOptions{});
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
