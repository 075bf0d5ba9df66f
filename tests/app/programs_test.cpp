// --help and --version of the three programs: printed at once, with a configuration present
// whose ring port this test holds, so that a program that went on to start its node would fail
// to bind it (and could send nothing) instead of exiting with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/version.h"
#include "auth/key.h"

namespace {

struct Result {
  int exit = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `argv` in `dir` with standard output and error in files; kills it after 10 s.
Result RunProgram(const std::vector<std::string>& args, const std::string& dir) {
  const std::string out = dir + "/out.txt", err = dir + "/err.txt";
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(125);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(126);
  }
  Result r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

TEST(Programs, HelpAndVersionExitBeforeAnySocketOrConfiguration) {
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const int port = ntohs(any.sin_port);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pf-programs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A complete configuration that would bind the held port; timers that would never fire.
  std::ofstream(dir / "Pulsefold.cfg")
      << "#Serverlist\n127.0.0.1\n#IP\n127.0.0.1\n#Port\n"
      << port
      << "\n#Heartbeat Intervall\n2000000000\n#Receive Timeout\n400000000\n#Show Message\nN\n"
         "#Message Time\n3000\n#Net Name\nHeld\n#Retry\n1\n";

  const std::string version = pulsefold::kVersion;
  const struct {
    const char* binary;
    const char* arg;
    const char* outHas;
  } cases[] = {
      {PULSEFOLD_NODE_BINARY, "--help", "--keep-going"},
      {PULSEFOLD_NODE_BINARY, "--version", "pulsefold-node "},
      {PULSEFOLD_DESKTOP_BINARY, "--help", "--config-dir"},
      {PULSEFOLD_DESKTOP_BINARY, "--version", "pulsefold "},
      {PULSEFOLD_SIM_BINARY, "--help", "--version, -v"},
      {PULSEFOLD_SIM_BINARY, "--version", "pulsefold-sim "},
      {PULSEFOLD_SETTINGS_BINARY, "--help", "--config-dir"},
      {PULSEFOLD_SETTINGS_BINARY, "--version", "pulsefold-settings "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " " + c.arg);
    const Result r = RunProgram({c.binary, c.arg}, dir.string());
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(c.outHas), std::string::npos) << r.out;
    if (std::string(c.arg) == "--version") {
      EXPECT_NE(r.out.find(version), std::string::npos);
    }
    EXPECT_EQ(r.err, "");
  }
  // An unknown option: the usage on standard error, status 2.
  for (const char* binary : {PULSEFOLD_NODE_BINARY, PULSEFOLD_DESKTOP_BINARY, PULSEFOLD_SIM_BINARY,
                             PULSEFOLD_SETTINGS_BINARY}) {
    const Result r = RunProgram({binary, "--no-such-option"}, dir.string());
    EXPECT_EQ(r.exit, 2) << binary;
    EXPECT_EQ(r.out, "") << binary;
    EXPECT_NE(r.err.find("no-such-option"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
  }
  close(held);
  std::filesystem::remove_all(dir);
}

// What --generate-key prints without a path is one key line: appended to a key file, it makes
// the file's second key.
TEST(Programs, APrintedKeyIsALineToAppendToAKeyFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("pf-printed-key-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const Result first = RunProgram({PULSEFOLD_NODE_BINARY, "--generate-key"}, dir.string());
  const Result second = RunProgram({PULSEFOLD_NODE_BINARY, "--generate-key"}, dir.string());
  ASSERT_EQ(first.exit, 0) << first.err;
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_NE(first.out, second.out);
  const std::string path = (dir / "Pulsefold.key").string();
  std::ofstream(path) << first.out;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::ofstream(path, std::ios::app) << second.out;
  const pulsefold::auth::KeyLoad load = pulsefold::auth::LoadKeyFile(path, true);
  EXPECT_EQ(load.status, pulsefold::auth::KeyLoad::Status::Loaded) << load.message;
  EXPECT_TRUE(load.key && load.alsoOpens);
  std::filesystem::remove_all(dir);
}

}  // namespace
