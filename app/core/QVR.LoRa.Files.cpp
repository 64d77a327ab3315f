/*
 * Replaces and reads whole files and creates folders through POSIX calls, turning failures into
 * ELoRaFileError. WriteWhole writes to a temporary file in the target's own folder, flushes it to
 * disk and only then renames it over the target, so a reader sees the old contents or the new,
 * never a part. Until the rename, TTemporaryFile owns the descriptor and the name and cleans both
 * up when an error is thrown.
 */
#include "QVR.LoRa.Files.h"

#include "QVR.LoRa.Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Takes the error number as an argument so that errno is read at the point of failure, before any
// cleanup can overwrite it.
[[noreturn]] void FileFailed(const char* AAction, const std::filesystem::path& AFileName, int AError)
{
  throw ELoRaFileError(std::string("Cannot ") + AAction + " file \"" + AFileName.string() +
                       "\": " + std::strerror(AError));
}

// Closes the descriptor and removes the temporary file unless released.
class TTemporaryFile
{
public:
  ~TTemporaryFile()
  {
    if (FDescriptor >= 0)
      ::close(FDescriptor);
    if (!FName.empty())
      ::unlink(FName.c_str());
  }

  int FDescriptor = -1;
  std::string FName;
};

bool WriteAll(int ADescriptor, std::string_view AContents)
{
  // write may accept only part of the data, so the loop continues with the rest; a call
  // interrupted by a signal is simply repeated.
  while (!AContents.empty())
  {
    const ssize_t Written = ::write(ADescriptor, AContents.data(), AContents.size());
    if (Written < 0)
    {
      if (errno == EINTR)
        continue;
      return false;
    }
    AContents.remove_prefix(static_cast<std::size_t>(Written));
  }
  return true;
}

} // namespace

void TLoRaFiles::WriteWhole(const std::filesystem::path& AFileName, std::string_view AContents, bool APrivate)
{
  // A bare file name has no parent path; its temporary file then goes into the current folder.
  const std::filesystem::path Folder = AFileName.has_parent_path() ? AFileName.parent_path() : ".";
  TTemporaryFile Temporary;
  std::random_device Random;
  for (int Attempt = 0; Temporary.FDescriptor < 0; ++Attempt)
  {
    const std::string Name =
        (Folder / ("." + AFileName.filename().string() + "." + std::to_string(Random() % 1000000000u))).string();
    // O_EXCL makes open fail if the name exists, so no other file is overwritten. A clash draws a
    // new random number, and the 101st clash in a row is reported as an error.
    const int Descriptor = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, APrivate ? 0600 : 0666);
    if (Descriptor >= 0)
    {
      Temporary.FDescriptor = Descriptor;
      Temporary.FName = Name;
    }
    else if (errno != EEXIST || Attempt >= 100)
      FileFailed("create", AFileName, errno);
  }

  struct stat Existing
  {
  };
  // An existing file passes its permission bits on to its replacement. With APrivate, those of
  // group and others are dropped: 0644 becomes 0600.
  if (::stat(AFileName.c_str(), &Existing) == 0 && S_ISREG(Existing.st_mode))
    ::fchmod(Temporary.FDescriptor, Existing.st_mode & (APrivate ? 07700 : 07777));

  if (!WriteAll(Temporary.FDescriptor, AContents) || ::fsync(Temporary.FDescriptor) != 0)
    FileFailed("write", AFileName, errno);
  const int Descriptor = Temporary.FDescriptor;
  // Cleared before close, so that the destructor does not close the same descriptor again, even
  // when close reports an error.
  Temporary.FDescriptor = -1;
  if (::close(Descriptor) != 0)
    FileFailed("write", AFileName, errno);
  if (::rename(Temporary.FName.c_str(), AFileName.c_str()) != 0)
    FileFailed("create", AFileName, errno);
  // The temporary name no longer exists after the rename, so the destructor must have nothing left
  // to unlink.
  Temporary.FName.clear();

  // Makes the rename itself durable; the file is in place whatever happens here.
  const int FolderDescriptor = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FolderDescriptor >= 0)
  {
    ::fsync(FolderDescriptor);
    ::close(FolderDescriptor);
  }
}

std::optional<std::string> TLoRaFiles::ReadWhole(const std::filesystem::path& AFileName)
{
  const int Descriptor = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Descriptor < 0)
  {
    // A missing file is a normal answer, distinct from an empty file, which gives an empty string.
    // Other errors are raised.
    if (errno == ENOENT)
      return std::nullopt;
    FileFailed("read", AFileName, errno);
  }
  std::string Contents;
  char Buffer[65536];
  for (;;)
  {
    const ssize_t Read = ::read(Descriptor, Buffer, sizeof(Buffer));
    if (Read == 0)
      break;
    if (Read < 0)
    {
      if (errno == EINTR)
        continue;
      // Saved first because close may change errno.
      const int Error = errno;
      ::close(Descriptor);
      FileFailed("read", AFileName, Error);
    }
    Contents.append(Buffer, static_cast<std::size_t>(Read));
  }
  ::close(Descriptor);
  return Contents;
}

void TLoRaFiles::CreatePrivateFolder(const std::filesystem::path& AFolder)
{
  if (AFolder.empty())
    return;
  struct stat Info
  {
  };
  if (::stat(AFolder.c_str(), &Info) == 0)
  {
    if (!S_ISDIR(Info.st_mode))
      throw ELoRaFileError("Cannot create folder \"" + AFolder.string() + "\": a file of that name exists");
    return;
  }
  // Parents are made first: for a/b/c with only a present, a/b and then a/b/c. The comparison ends
  // the recursion at the root, which is its own parent.
  if (AFolder.has_parent_path() && AFolder.parent_path() != AFolder)
    CreatePrivateFolder(AFolder.parent_path());
  // EEXIST is accepted because the folder may have appeared since the stat above, for instance
  // when another process created it.
  if (::mkdir(AFolder.c_str(), 0700) != 0 && errno != EEXIST)
    throw ELoRaFileError("Cannot create folder \"" + AFolder.string() + "\": " + std::strerror(errno));
}
