// Entry point of the server.
#include <chrono>
#include <thread>

#include <unistd.h>

#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "rt/proc.h"

int main(int argc, char** argv) {
  rt::SetProcessArgs(argc, argv);
  dedure::EnablePanicRecordFile("log");
  dedure::LogPrintf("%s started, pid %d", argv[0], static_cast<int>(::getpid()));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
