#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return vantoria::cli::run(vantoria::cli::Words(argv + (argc > 0 ? 1 : 0), argv + argc));
}
