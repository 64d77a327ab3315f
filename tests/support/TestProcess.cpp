/*
 * Starts child processes with fork and execve, waits for them by polling, and handles the
 * temporary folders and text files around them. RunProcess joins the pieces: it spawns, waits up
 * to the time-out, and kills and reaps a child that overstays. SpawnProcess alone leaves waiting
 * and reaping to its caller.
 */
#include "TestProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
// The program's path, looked up in PATH before the fork (the child may only
// make async-signal-safe calls).
std::string ResolveProgram(const std::string& AName)
{
  // A name with a slash is a path already and is not looked up; if it is wrong, the child exits
  // with 127.
  if (AName.find('/') != std::string::npos)
    return AName;
  const char* Path = std::getenv("PATH");
  std::istringstream Folders(Path ? Path : "/usr/bin:/bin");
  std::string Folder;
  while (std::getline(Folders, Folder, ':'))
  {
    // An empty PATH entry means the current folder: with ":/bin", "./openssl" is tried before
    // "/bin/openssl".
    const std::string Candidate = (Folder.empty() ? std::string(".") : Folder) + "/" + AName;
    if (::access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
  }
  throw std::runtime_error("Program not found in PATH: " + AName);
}
} // namespace

pid_t SpawnProcess(const std::vector<std::string>& AArgs, const std::string& AOutputFile)
{
  if (AArgs.empty())
    throw std::runtime_error("SpawnProcess: no program");
  const std::string Program = ResolveProgram(AArgs[0]);
  // Filled before the fork, as the child must not allocate. The pointers refer to the strings in
  // AArgs, which outlive their use here.
  std::vector<char*> Argv;
  for (const std::string& Arg : AArgs)
    Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);

  const pid_t Parent = ::getpid();
  const pid_t Pid = ::fork();
  if (Pid < 0)
    throw std::runtime_error("Could not start " + AArgs[0] + ": fork failed");
  if (Pid == 0)
  {
    // A test that crashes, aborts or is killed leaves no broker behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would ever
    // come; a changed parent gives that away.
    if (::getppid() != Parent)
      ::_exit(127);
    const int In = ::open("/dev/null", O_RDONLY);
    // Opened before close_range, which closes the originals; the copies made by dup2 on 0 to 2
    // remain.
    const int Out = ::open(AOutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (In < 0 || Out < 0 || ::dup2(In, STDIN_FILENO) < 0 || ::dup2(Out, STDOUT_FILENO) < 0 ||
        ::dup2(Out, STDERR_FILENO) < 0)
      ::_exit(127);
    // Sockets of the test (a fake broker's listener, say) must not live on in the child.
    ::close_range(3, ~0U, 0);
    // A clean signal state: the test runner may block or ignore some.
    struct sigaction Default = {};
    // Ignored signals and the blocked mask would survive execve. The calls for SIGKILL and SIGSTOP
    // fail, which does no harm.
    Default.sa_handler = SIG_DFL;
    for (int Signal = 1; Signal < NSIG; ++Signal)
      ::sigaction(Signal, &Default, nullptr);
    sigset_t None;
    sigemptyset(&None);
    ::sigprocmask(SIG_SETMASK, &None, nullptr);
    ::execve(Program.c_str(), Argv.data(), environ);
    ::_exit(127);
  }
  // A failed execve is not reported here; it shows later as exit status 127.
  return Pid;
}

bool WaitForProcess(pid_t APid, int ATimeoutMs, int* AStatus)
{
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;)
  {
    int Status = 0;
    const pid_t Result = ::waitpid(APid, &Status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as ended, with status 0.
    if (Result == APid || (Result < 0 && errno == ECHILD))
    {
      if (AStatus)
        *AStatus = Status;
      return true;
    }
    if (std::chrono::steady_clock::now() >= Deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunProcess(const std::vector<std::string>& AArgs, const std::string& AOutputFile, int ATimeoutMs)
{
  const pid_t Pid = SpawnProcess(AArgs, AOutputFile);
  int Status = 0;
  if (!WaitForProcess(Pid, ATimeoutMs, &Status))
  {
    ::kill(Pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind.
    WaitForProcess(Pid, 5000);
    return -1;
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string MakeTempDir(const std::string& APrefix)
{
  // mkdtemp replaces the six X's in place, so Template holds the real path afterwards.
  std::string Template = (std::filesystem::temp_directory_path() / (APrefix + "-XXXXXX")).string();
  if (!::mkdtemp(Template.data()))
    throw std::runtime_error("Could not make a temporary folder from " + Template);
  return Template;
}

std::string ReadTextFile(const std::string& APath)
{
  // A file that cannot be opened reads as empty text, without an exception.
  std::ifstream In(APath, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

void WriteTextFile(const std::string& APath, const std::string& AText)
{
  std::ofstream Out(APath, std::ios::binary | std::ios::trunc);
  Out << AText;
  // The flush brings out write errors while they can still be raised; a failed open ends here too.
  if (!Out.flush())
    throw std::runtime_error("Could not write " + APath);
}
