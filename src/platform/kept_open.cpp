#include "platform/kept_open.h"

#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

OpenDescriptor::~OpenDescriptor()
{
    close(fd);
}

// The files that hold a descriptor, the one read most recently first: one list for the whole
// process, since the limit it keeps under is the process's. A descriptor let go is closed
// outside the lock, by whoever holds it last.
class KeptOpenFiles {
public:
    static KeptOpenFiles& Instance()
    {
        static KeptOpenFiles files;
        return files;
    }

    // The file's kept descriptor, now the most recent; none when it holds none.
    std::shared_ptr<const OpenDescriptor> Recent(const KeptOpenFile& file)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (file.kept)
            recent.splice(recent.begin(), recent, file.place);
        return file.kept;
    }

    // Keeps fd as the file's descriptor, the most recent, letting the least recent go past the
    // bound; where another thread was first, its descriptor is kept and fd closed.
    std::shared_ptr<const OpenDescriptor> Keep(const KeptOpenFile& file, int fd)
    {
        auto descriptor = std::make_shared<const OpenDescriptor>(fd);
        std::shared_ptr<const OpenDescriptor> dropped;
        std::lock_guard<std::mutex> guard(lock);
        if (file.kept) {
            recent.splice(recent.begin(), recent, file.place);
            return file.kept;
        }
        file.kept = descriptor;
        recent.push_front(&file);
        file.place = recent.begin();
        if (recent.size() > kFilesKeptOpen) {
            const KeptOpenFile* last = recent.back();
            dropped = std::move(last->kept);
            last->kept = nullptr;
            recent.pop_back();
        }
        return descriptor;
    }

    void Forget(const KeptOpenFile& file)
    {
        std::shared_ptr<const OpenDescriptor> dropped;
        std::lock_guard<std::mutex> guard(lock);
        if (!file.kept)
            return;
        dropped = std::move(file.kept);
        file.kept = nullptr;
        recent.erase(file.place);
    }

private:
    std::mutex lock;
    std::list<const KeptOpenFile*> recent;
};

bool KeptOpenFile::Open(const std::string& name)
{
    Close();
    const int fd = OpenDescriptorForReading(name);
    if (fd < 0)
        return false;
    if (!FileStampOf(fd, stamp)) {
        close(fd);
        return false;
    }
    path = name;
    KeptOpenFiles::Instance().Keep(*this, fd);
    return true;
}

void KeptOpenFile::Close()
{
    KeptOpenFiles::Instance().Forget(*this);
    path.clear();
}

std::shared_ptr<const OpenDescriptor> KeptOpenFile::Descriptor() const
{
    KeptOpenFiles& files = KeptOpenFiles::Instance();
    if (auto descriptor = files.Recent(*this))
        return descriptor;
    if (path.empty())
        return nullptr;
    const int fd = OpenDescriptorForReading(path);
    if (fd < 0)
        return nullptr;
    FileStamp now;
    if (!FileStampOf(fd, now) || !(now == stamp)) {
        close(fd);
        return nullptr;
    }
    return files.Keep(*this, fd);
}

bool KeptOpenFile::ReadAt(void* buffer, size_t size, int64_t offset) const
{
    const auto descriptor = Descriptor();
    return descriptor && ReadExactlyAt(descriptor->fd, buffer, size, offset);
}

void RaiseDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
