// fw_database_release: the publisher's tool that turns a folder of bridge
// release archives into a channel folder (create), shows the package the
// selection picks in the current folder (test-best), or prints the release
// server's stable database (load-remote).
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>

#include "update/update_database.h"

int main(int argc, char** argv) {
  CLI::App app{"Bridge firmware database release tool", "fw_database_release"};
  app.require_subcommand(1);
  std::string source;
  std::string dest;
  auto* create = app.add_subcommand("create", "export the packages of SOURCE's release archives into DEST");
  create->add_option("SOURCE", source, "folder holding the release archives")->required();
  create->add_option("DEST", dest, "export folder")->required();
  auto* best = app.add_subcommand("test-best", "show the best package in the current folder for hardware 200");
  auto* remote = app.add_subcommand("load-remote", "print the release server's stable firmware database");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "fw_database_release: error: " << e.what() << std::endl;
    return 2;
  }
  try {
    if (create->parsed()) talvenor::update::create_firmware_database_release(source, dest);
    if (best->parsed()) talvenor::update::test_best_fw();
    if (remote->parsed()) talvenor::update::load_databse_from_remote();
  } catch (const std::exception& e) {
    std::cerr << "fw_database_release: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
