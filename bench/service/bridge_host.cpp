// A bridge server in a process of its own, for the bridge's benchmark: the device
// service's request loop without the service frame, under object names made from the
// tag on its command line, so that a benchmark can run beside an installed service.
//
//   zeuk_bridge_host TAG    serves until the event "Global\ZEUK-BENCH-QUIT-<TAG>" is set
#include "bench_names.h"
#include "bridge_server.h"

#include "platform/named_objects.h"

#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zeuk_bridge_host TAG\n");
        return 2;
    }
    const CBenchNames names(argv[1]);
    platform::KernelObject quit = platform::kNoObject;
    if (platform::CreateNamedEvent(names.quit.c_str(), platform::ObjectAccess::Default, quit) != 0) {
        std::fprintf(stderr, "zeuk_bridge_host: cannot create %s\n", names.quit.c_str());
        return 1;
    }
    CBridgeServer server(names.Objects());
    std::thread loop([&server] { server.Run(); });
    platform::WaitForObject(quit, platform::kWaitForever);
    server.Stop();
    loop.join();
    platform::CloseObject(quit);
    return 0;
}
