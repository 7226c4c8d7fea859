/*
 * Keeps a bounded number of files open between reads and opens the others again on demand. A read
 * asks Descriptor, which takes the kept descriptor or opens the path anew and offers it to the one
 * list of the process. The shared pointer it returns holds the descriptor open for the length of
 * the read, even when the list lets it go meanwhile.
 */
#include "platform/kept_open.h"

#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

OpenDescriptor::~OpenDescriptor()
{
    close(fd);
}

// The places that keep something, the one used most recently first.
class KeptOpenList {
public:
    static KeptOpenList& Instance()
    {
        static KeptOpenList list;
        return list;
    }

    std::shared_ptr<const void> Recent(const KeptOpenPlace& at)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Splicing moves the node without invalidating at.place, so the stored iterator stays good
        // for later calls.
        if (at.kept)
            recent.splice(recent.begin(), recent, at.place);
        return at.kept;
    }

    std::shared_ptr<const void> Keep(const KeptOpenPlace& at, std::shared_ptr<const void> opened)
    {
        // Declared before guard, so it is destroyed after the lock is released: a close never runs
        // under the lock.
        std::shared_ptr<const void> dropped;
        std::lock_guard<std::mutex> guard(lock);
        // Another thread was first: what it opened is kept, this is let go.
        if (at.kept) {
            recent.splice(recent.begin(), recent, at.place);
            dropped = std::move(opened);
            return at.kept;
        }
        at.kept = opened;
        recent.push_front(&at);
        at.place = recent.begin();
        // With 64 kept, a new one makes 65 and the back goes; the new one, at the front, is not
        // the one dropped.
        if (recent.size() > kFilesKeptOpen) {
            const KeptOpenPlace* last = recent.back();
            dropped = std::move(last->kept);
            last->kept = nullptr;
            recent.pop_back();
        }
        return opened;
    }

    void Forget(const KeptOpenPlace& at)
    {
        std::shared_ptr<const void> dropped;
        std::lock_guard<std::mutex> guard(lock);
        if (!at.kept)
            return;
        dropped = std::move(at.kept);
        at.kept = nullptr;
        recent.erase(at.place);
    }

private:
    std::mutex lock;
    std::list<const KeptOpenPlace*> recent;
};

std::shared_ptr<const void> KeptOpenPlace::Recent() const
{
    return KeptOpenList::Instance().Recent(*this);
}

std::shared_ptr<const void> KeptOpenPlace::Keep(std::shared_ptr<const void> opened) const
{
    return KeptOpenList::Instance().Keep(*this, std::move(opened));
}

void KeptOpenPlace::Forget() const
{
    KeptOpenList::Instance().Forget(*this);
}

bool KeptOpenFile::Open(const std::string& name)
{
    Close();
    const int fd = OpenDescriptorForReading(name);
    if (fd < 0)
        return false;
    // Stamped through the descriptor, not the name, so the stamp belongs to the file actually
    // opened.
    if (!FileStampOf(fd, stamp)) {
        close(fd);
        return false;
    }
    path = name;
    descriptor.Keep(std::make_shared<const OpenDescriptor>(fd));
    return true;
}

void KeptOpenFile::Close()
{
    descriptor.Forget();
    path.clear();
}

std::shared_ptr<const OpenDescriptor> KeptOpenFile::Descriptor() const
{
    if (auto kept = descriptor.Recent())
        return kept;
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
    // When another thread kept one first, that one is returned and the descriptor opened here is
    // closed.
    return descriptor.Keep(std::make_shared<const OpenDescriptor>(fd));
}

bool KeptOpenFile::ReadAt(void* buffer, size_t size, int64_t offset) const
{
    // Held in a local until the read returns, so that fd cannot be closed and its number reused
    // midway.
    const auto kept = Descriptor();
    return kept && ReadExactlyAt(kept->fd, buffer, size, offset);
}

void RaiseDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
