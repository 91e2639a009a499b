#pragma once

// Runs the real Pelmora executable and collects what it printed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestImages.h"

struct ToolRun {
  int status = -1; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Starts `program` with `args` in `workingDirectory`, with no standard input,
// its standard output and error going to the files `outName` and `errName`;
// returns its process id. `environment` ("NAME=value") comes on top of this
// process's environment, replacing a variable of the same name.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& workingDirectory,
                          const std::vector<std::string>& environment, const std::string& outName,
                          const std::string& errName) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string inherited = *e;
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    if (!replaced) {
      envStrings.push_back(inherited);
    }
  }
  envStrings.insert(envStrings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const std::string dir = workingDirectory.string();

  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) {
      _exit(126);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A run that hangs is a failure: the alarm survives exec and ends it.
    alarm(120);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Runs `program` as startProgram starts it, and waits for it.
inline ToolRun runProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& workingDirectory,
                          const std::vector<std::string>& environment = {}) {
  TemporaryDirectory capture;
  const std::string outName = capture.file("stdout");
  const std::string errName = capture.file("stderr");
  const pid_t pid = startProgram(program, args, workingDirectory, environment, outName, errName);
  ToolRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = readTextFile(outName);
  run.err = readTextFile(errName);
  return run;
}

// The executable under test: the one built beside the tests, or the one that
// PELMORA_TOOL names (the build runs these tests once more against the tool
// built with the sanitizers).
inline std::string toolExecutable() {
  const char* named = std::getenv("PELMORA_TOOL");
  return named != nullptr && named[0] != '\0' ? named : PELMORA_EXECUTABLE;
}

inline ToolRun runTool(const std::vector<std::string>& args,
                       const std::filesystem::path& workingDirectory,
                       const std::vector<std::string>& environment = {}) {
  return runProgram(toolExecutable(), args, workingDirectory, environment);
}

// The names of all files under `dir`, relative to it, sorted.
inline std::vector<std::string> listFiles(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}
