// The host tests' entry point. Besides running the tests it serves as the web
// view's child process: JUCE starts the web view of a program by running the
// program's own executable again with "--juce-gtkwebkitfork-child".
#include <gtest/gtest.h>

#include <string_view>

extern "C" int juce_gtkWebkitMain(int argc, const char* const* argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--juce-gtkwebkitfork-child")
    return juce_gtkWebkitMain(argc, const_cast<const char* const*>(argv));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
