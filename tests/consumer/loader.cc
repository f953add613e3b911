// Loads the consumer program built as a shared object (consumer_plugin) and
// runs it: orvak's static library inside a user's shared object, opened at
// run time as a plug-in is.
//   consumer_loader LIBRARY
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer_loader LIBRARY\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "consumer_loader: %s\n", dlerror());
    return 1;
  }
  void* run = dlsym(lib, "orvak_consumer_run");
  if (run == nullptr) {
    std::fprintf(stderr, "consumer_loader: %s\n", dlerror());
    return 1;
  }
  return reinterpret_cast<int (*)()>(run)();
}
