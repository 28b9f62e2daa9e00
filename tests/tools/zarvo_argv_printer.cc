// Prints its arguments (without the program name) as one JSON array line,
// so tests can compare exactly what reached the child.
#include <iostream>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::cout << args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
