// Turns each FUSE low-level request for a domain into calls on its DomainMount and answers the
// kernel. The mount is the session's user data, so each operation finds its own domain through the
// request. Open files and folder snapshots are handed to the kernel as raw pointers in `fh` and
// come back on read, write, release and releasedir. Every operation runs inside `guarded`, which
// calls the mount's `beforeOperation` hook first and answers EIO when anything throws.
// `kernelOperations` builds the table of these operations once and returns that same table on
// every call.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/KernelAdapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "platform/fileprovider/host/DomainMount.h"
#include "platform/log/Logger.h"

namespace nimbuscrate::fp::host {
namespace {

const Logger& logger() {
    // A function-local static is built on first use, and C++ makes that first use safe from
    // several threads at once.
    static const Logger instance("app.nimbuscrate.fileprovider", "host");
    return instance;
}

// How long the kernel keeps an entry or attributes it was given (seconds).
constexpr double kEntryTimeout = 1.0;

// The user data is read back as a DomainMount, so the session must have been created with a
// DomainMount as its user data.
DomainMount* mountOf(fuse_req_t request) { return static_cast<DomainMount*>(fuse_req_userdata(request)); }

// The entry the kernel caches for a node: its inode and attributes, both
// kept for kEntryTimeout.
fuse_entry_param entryFor(DomainMount& mount, const NodeAttributes& node) {
    // Value-initialized, so any field not set below stays zero.
    fuse_entry_param entry{};
    entry.ino = node.inode;
    // The generation is fixed, so the kernel tells nodes apart by inode number alone.
    entry.generation = 1;
    mount.fillAttributes(node, entry.attr);
    entry.attr_timeout = kEntryTimeout;
    entry.entry_timeout = kEntryTimeout;
    return entry;
}

void replyEntry(fuse_req_t request, DomainMount& mount, const ReplicaNode& node) {
    const fuse_entry_param entry = entryFor(mount, node.attributes());
    fuse_reply_entry(request, &entry);
}

// Names longer than a folder can hold: the kernel lets through up to 1024 bytes.
bool tooLong(const char* name) { return std::strlen(name) > kMaxNameBytes; }

void opLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    auto& mount = *mountOf(request);
    if (tooLong(name)) return (void)fuse_reply_err(request, ENAMETOOLONG);
    // The parent is listed before the child is looked up, so the name is checked against a listing
    // rather than an empty or partial folder.
    if (auto error = mount.ensureListed(parent)) {
        fuse_reply_err(request, errnoFor(*error));
        return;
    }
    auto node = mount.replica().child(parent, name);
    if (!node) {
        // A negative entry, cached as briefly as a positive one.
        fuse_entry_param entry{};
        entry.entry_timeout = kEntryTimeout;
        fuse_reply_entry(request, &entry);
        return;
    }
    replyEntry(request, mount, *node);
}

void opGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    auto& mount = *mountOf(request);
    auto node = mount.replica().attributes(inode);
    struct stat attributes{};
    if (!node) {
        // Removed or replaced while open: the open file still answers.
        if (!mount.openFileAttributes(inode, attributes)) return (void)fuse_reply_err(request, ENOENT);
        fuse_reply_attr(request, &attributes, kEntryTimeout);
        return;
    }
    mount.fillAttributes(*node, attributes);
    fuse_reply_attr(request, &attributes, kEntryTimeout);
}

void opOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    auto node = mount.replica().node(inode);
    if (!node) return (void)fuse_reply_err(request, ENOENT);
    if (!node->folder) return (void)fuse_reply_err(request, ENOTDIR);
    // A folder is listed before it is opened, so the snapshot taken by openFolder has the listed
    // children.
    if (auto error = mount.ensureListed(inode)) return (void)fuse_reply_err(request, errnoFor(*error));
    auto* folder = mount.openFolder(inode);
    info->fh = reinterpret_cast<std::uint64_t>(folder);
    // If the reply fails, the kernel never got the handle and will send no releasedir for it, so
    // the snapshot is freed here.
    if (fuse_reply_open(request, info) != 0) mount.releaseFolder(folder);
}

void opReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    auto* handle = reinterpret_cast<DomainMount::OpenFolder*>(info->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    // Offsets: 1 and 2 after "." and "..", then 3 + index of each child.
    auto add = [&](const char* name, const struct stat& attributes, off_t next) {
        // fuse_add_direntry reports the size the entry needs even when it does not fit, and writes
        // it only when it fits, so a larger result means the buffer is full.
        size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, name, &attributes, next);
        if (needed > size - used) return false;
        used += needed;
        return true;
    };
    struct stat self{};
    self.st_ino = inode;
    self.st_mode = S_IFDIR;
    if (offset < 1 && !add(".", self, 1)) return (void)fuse_reply_buf(request, buffer.data(), used);
    if (offset < 2 && !add("..", self, 2)) return (void)fuse_reply_buf(request, buffer.data(), used);
    // Child i is given offset i + 3, so a call that resumes after offset `o` starts at index o -
    // 2. For example, if the last entry sent was child 1 (offset 4), the next call comes with
    // offset 4 and starts at child 2.
    for (size_t index = offset < 3 ? 0 : static_cast<size_t>(offset - 2); index < handle->entries.size(); ++index) {
        // Gone since the folder was opened: left out.
        const auto current = mount.currentAttributes(inode, handle->entries[index]);
        if (!current) continue;
        struct stat attributes{};
        mount.fillAttributes(*current, attributes);
        // On a full buffer, the entries packed so far are sent, and the kernel asks again from the
        // last offset it received.
        if (!add(handle->entries[index].name.c_str(), attributes, static_cast<off_t>(index + 3))) break;
    }
    // A reply with nothing in it (`used` 0) tells the kernel the folder has no more entries.
    fuse_reply_buf(request, buffer.data(), used);
}

// Entries with their attributes, so that `ls -l` needs no lookup per entry.
void opReaddirplus(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    auto* handle = reinterpret_cast<DomainMount::OpenFolder*>(info->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    auto add = [&](const char* name, const fuse_entry_param& entry, off_t next) {
        size_t needed = fuse_add_direntry_plus(request, buffer.data() + used, size - used, name, &entry, next);
        if (needed > size - used) return false;
        used += needed;
        return true;
    };
    // "." and ".." carry no entry (inode 0): the kernel knows them already.
    fuse_entry_param self{};
    self.attr.st_ino = inode;
    self.attr.st_mode = S_IFDIR;
    if (offset < 1 && !add(".", self, 1)) return (void)fuse_reply_buf(request, buffer.data(), used);
    if (offset < 2 && !add("..", self, 2)) return (void)fuse_reply_buf(request, buffer.data(), used);
    for (size_t index = offset < 3 ? 0 : static_cast<size_t>(offset - 2); index < handle->entries.size(); ++index) {
        const auto& child = handle->entries[index];
        // Gone since the folder was opened: left out. Its entry would give
        // the kernel a name that was removed (a later create of that name
        // would open the gone node and fail with ENOENT, and stat would
        // show it for as long as the entry is kept).
        const auto current = mount.currentAttributes(inode, child);
        if (!current) continue;
        // entryFor gives each child the same inode, attributes and timeouts that a lookup would
        // return.
        if (!add(child.name.c_str(), entryFor(mount, *current), static_cast<off_t>(index + 3))) break;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void opReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    // Frees the snapshot made in opOpendir; the handle is not used after this.
    mountOf(request)->releaseFolder(reinterpret_cast<DomainMount::OpenFolder*>(info->fh));
    fuse_reply_err(request, 0);
}

void replyOpened(fuse_req_t request, DomainMount& mount, std::variant<DomainMount::OpenFile*, int> opened,
                 fuse_file_info* info, const ReplicaNode* created) {
    // The int alternative is an errno from the mount.
    if (std::holds_alternative<int>(opened)) return (void)fuse_reply_err(request, std::get<int>(opened));
    auto* file = std::get<DomainMount::OpenFile*>(opened);
    info->fh = reinterpret_cast<std::uint64_t>(file);
    // keep_cache lets the kernel keep pages cached by earlier opens of the file; direct_io sends
    // every read and write to the daemon, past the page cache.
    info->keep_cache = file->keepCache ? 1 : 0;
    info->direct_io = file->directIO ? 1 : 0;
    int failed = 0;
    if (created) {
        const fuse_entry_param entry = entryFor(mount, created->attributes());
        // A create answers with the new entry and the open handle together.
        failed = fuse_reply_create(request, &entry, info);
    } else {
        failed = fuse_reply_open(request, info);
    }
    if (failed != 0) {
        // The request is answered (and freed) even when the reply failed:
        // nothing after this point may reach the catch that answers EIO.
        bool wrote = file->writable;
        Inode inode = file->inode;
        try {
            mount.release(file);
            // A writable handle whose open was never delivered still queues the file, as an
            // ordinary close would.
            if (wrote) mount.queueUpload(inode);
        } catch (const std::exception& error) {
            logger().error(std::string("Closing a file nobody opened failed: ") + error.what());
        } catch (...) {
            logger().error("Closing a file nobody opened failed with an unknown error");
        }
    }
}

void opOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    auto node = mount.replica().node(inode);
    // O_TRUNC counts as writing even with O_RDONLY, because it changes the contents. For example,
    // O_RDONLY|O_TRUNC takes the openLocal path.
    bool writing = (info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC);
    if (writing || (node && node->hasLocalChanges())) {
        // Writes, and reads of a copy changed here, use the cached copy as it is.
        return replyOpened(request, mount, mount.openLocal(inode, info->flags), info, nullptr);
    }
    // Only a read-only open of a file with no local changes comes here.
    auto opened = mount.openCached(inode);
    if (std::holds_alternative<int>(opened)) return (void)fuse_reply_err(request, std::get<int>(opened));
    auto* file = std::get<DomainMount::OpenFile*>(opened);
    info->fh = reinterpret_cast<std::uint64_t>(file);
    info->keep_cache = file->keepCache ? 1 : 0;
    info->direct_io = file->directIO ? 1 : 0;
    if (fuse_reply_open(request, info) != 0) mount.release(file);  // closes only: never throws
}

void opRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    auto* file = reinterpret_cast<DomainMount::OpenFile*>(info->fh);
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
    // The data is read from the descriptor at `pos` rather than copied into a buffer here, and
    // splicing is allowed when the kernel agreed to it in opInit.
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = file->descriptor;
    buffer.buf[0].pos = offset;
    fuse_reply_data(request, &buffer, FUSE_BUF_SPLICE_MOVE);
}

void opRelease(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    auto* file = reinterpret_cast<DomainMount::OpenFile*>(info->fh);
    bool wrote = file->writable;
    Inode inode = file->inode;
    mount.release(file);
    // Closing a written file sends it.
    if (wrote) mount.queueUpload(inode);
    fuse_reply_err(request, 0);
}

void opCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    // Only regular files can be created here; other file types get EPERM.
    if (!S_ISREG(mode)) return (void)fuse_reply_err(request, EPERM);
    if (tooLong(name)) return (void)fuse_reply_err(request, ENAMETOOLONG);
    ReplicaNode node;
    // O_RDWR is added to the asked flags, so the handle opened for the new file is writable.
    auto opened = mount.createLocal(parent, name, info->flags | O_RDWR, node);
    // A failure that left no node (inode 0) is answered here. When a node was made, replyOpened
    // answers instead, and it sends the error if opening failed.
    if (std::holds_alternative<int>(opened) && node.inode == 0) {
        return (void)fuse_reply_err(request, std::get<int>(opened));
    }
    replyOpened(request, mount, opened, info, &node);
}

void opWrite(fuse_req_t request, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* info) {
    auto* file = reinterpret_cast<DomainMount::OpenFile*>(info->fh);
    // A handle opened read-only refuses writes with EBADF.
    if (!file->writable) return (void)fuse_reply_err(request, EBADF);
    std::size_t written = 0;
    // writeLocal returns 0 or an errno, and sets `written` to the bytes it took.
    if (int error = mountOf(request)->writeLocal(file, data, size, offset, written)) {
        return (void)fuse_reply_err(request, error);
    }
    fuse_reply_write(request, written);
}

void opSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info* info) {
    auto& mount = *mountOf(request);
    if (!mount.replica().node(inode)) {
        // Removed (or replaced by a rename) while open: the open file still
        // takes a new size or time, as `ftruncate` and `futimens` expect.
        std::optional<off_t> size;
        if (toSet & FUSE_SET_ATTR_SIZE) size = attributes->st_size;
        std::optional<timespec> modified;
        // MTIME_NOW wins over MTIME. UTIME_NOW in tv_nsec is the futimens way of saying "the
        // current time".
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
            modified = timespec{0, UTIME_NOW};
        } else if (toSet & FUSE_SET_ATTR_MTIME) {
            modified = attributes->st_mtim;
        }
        // `info` may be null, as when a change comes through a path rather than a descriptor.
        // changeOpenFile then gets only the inode.
        auto* file = info ? reinterpret_cast<DomainMount::OpenFile*>(info->fh) : nullptr;
        struct stat now{};
        if (int error = mount.changeOpenFile(inode, file, size, modified, now)) return (void)fuse_reply_err(request, error);
        fuse_reply_attr(request, &now, kEntryTimeout);
        return;
    }
    // The size is set before the time, so a time given in the same call is applied after the
    // truncation.
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (int error = mount.truncateLocal(inode, attributes->st_size)) return (void)fuse_reply_err(request, error);
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        Date modified = Date::now();
        if (!(toSet & FUSE_SET_ATTR_MTIME_NOW)) {
            // Seconds and nanoseconds become one double. For example, tv_sec 10 and tv_nsec
            // 250000000 give 10.25.
            modified = Date::fromUnixSeconds(static_cast<double>(attributes->st_mtim.tv_sec) +
                                             static_cast<double>(attributes->st_mtim.tv_nsec) / 1e9);
        }
        if (int error = mount.setModificationDate(inode, modified)) return (void)fuse_reply_err(request, error);
    }
    // Modes, owners and access times are the folder's own: they are not kept.
    auto node = mount.replica().attributes(inode);
    // Read again after the changes, so the reply holds the size and time just set.
    if (!node) return (void)fuse_reply_err(request, ENOENT);
    struct stat now{};
    mount.fillAttributes(*node, now);
    fuse_reply_attr(request, &now, kEntryTimeout);
}

void opFsync(fuse_req_t request, fuse_ino_t inode, int, fuse_file_info* info) {
    auto* file = reinterpret_cast<DomainMount::OpenFile*>(info->fh);
    // fdatasync flushes the cached copy's data to disk before success is reported. A null handle
    // skips both the flush and the upload.
    if (file && ::fdatasync(file->descriptor) != 0) return (void)fuse_reply_err(request, errno);
    // An fsync of a writable handle queues the file without waiting for the close.
    if (file && file->writable) mountOf(request)->queueUpload(inode);
    fuse_reply_err(request, 0);
}

void opMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    auto& mount = *mountOf(request);
    if (tooLong(name)) return (void)fuse_reply_err(request, ENAMETOOLONG);
    // The `true` asks for a folder; the mode the kernel sent is not used.
    auto made = mount.makeNode(parent, name, true);
    if (std::holds_alternative<int>(made)) return (void)fuse_reply_err(request, std::get<int>(made));
    replyEntry(request, mount, std::get<ReplicaNode>(made));
}

void opUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    // removeLocal returns an errno, or 0, which fuse_reply_err sends as success.
    fuse_reply_err(request, mountOf(request)->removeLocal(parent, name, false));
}

void opRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_reply_err(request, mountOf(request)->removeLocal(parent, name, true));
}

void opRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    // Only the new name is checked, since the old name already exists in the folder.
    if (tooLong(newName)) return (void)fuse_reply_err(request, ENAMETOOLONG);
    // The rename flags the kernel passes (such as no-replace or exchange) go to renameLocal
    // unchanged.
    fuse_reply_err(request, mountOf(request)->renameLocal(parent, name, newParent, newName, flags));
}

// What `df` shows: the volume that holds the cache, where everything
// written in the folder lands before it is sent.
void opStatfs(fuse_req_t request, fuse_ino_t) {
    struct statvfs volume{};
    // Space and counts come from the volume that holds the mount's state folder.
    if (::statvfs(mountOf(request)->stateDirectory().c_str(), &volume) != 0) {
        return (void)fuse_reply_err(request, errno);
    }
    // Reports the same name limit that tooLong enforces.
    volume.f_namemax = kMaxNameBytes;
    fuse_reply_statfs(request, &volume);
}

// A capability is asked for in `want` only when the kernel offers it in `capable`.
void opInit(void*, fuse_conn_info* connection) {
    // Reads are answered by splicing the cached file straight into the
    // kernel, without a copy through the daemon.
    if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
    if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
    // With parallel folder operations, the kernel may send lookups and listings in one folder at
    // the same time, so the mount must handle them concurrently.
    if (connection->capable & FUSE_CAP_PARALLEL_DIROPS) connection->want |= FUSE_CAP_PARALLEL_DIROPS;
    // Readahead of up to 1 MiB (1 << 20 bytes) per request.
    connection->max_readahead = 1u << 20;
    // Large writes: a copy into the folder takes fewer round trips.
    connection->max_write = 1u << 20;
}

// Every call from the kernel goes through here: a failure that escapes the
// call (an exception of the standard library, of the extension, of the
// replica) is logged and answered EIO, and the mount goes on. The calls
// reply as their last step, so a call that threw has not replied yet.
template <class Body>
void guarded(fuse_req_t request, const char* operation, Body body) {
    try {
        // The hook runs inside the try, so a throw from it is also logged and answered EIO.
        mountOf(request)->beforeOperation(operation);
        body();
        return;
    } catch (const std::exception& error) {
        logger().error(std::string("The file-system call ") + operation + " failed: " + error.what());
    } catch (...) {
        logger().error(std::string("The file-system call ") + operation + " failed with an unknown error");
    }
    // Reached only after a catch; a body that returned normally has already replied.
    fuse_reply_err(request, EIO);
}

fuse_lowlevel_ops makeOperations() {
    // Operations left unset stay null.
    fuse_lowlevel_ops operations{};
    operations.init = opInit;
    // Captureless lambdas convert to the plain function pointers the C table holds. Each one wraps
    // its operation in guarded under its own name.
    operations.lookup = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        guarded(r, "lookup", [&] { opLookup(r, parent, name); });
    };
    operations.getattr = [](fuse_req_t r, fuse_ino_t inode, fuse_file_info* info) {
        guarded(r, "getattr", [&] { opGetattr(r, inode, info); });
    };
    operations.opendir = [](fuse_req_t r, fuse_ino_t inode, fuse_file_info* info) {
        guarded(r, "opendir", [&] { opOpendir(r, inode, info); });
    };
    operations.readdir = [](fuse_req_t r, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
        guarded(r, "readdir", [&] { opReaddir(r, inode, size, offset, info); });
    };
    operations.readdirplus = [](fuse_req_t r, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
        guarded(r, "readdirplus", [&] { opReaddirplus(r, inode, size, offset, info); });
    };
    operations.releasedir = [](fuse_req_t r, fuse_ino_t inode, fuse_file_info* info) {
        guarded(r, "releasedir", [&] { opReleasedir(r, inode, info); });
    };
    operations.open = [](fuse_req_t r, fuse_ino_t inode, fuse_file_info* info) {
        guarded(r, "open", [&] { opOpen(r, inode, info); });
    };
    operations.read = [](fuse_req_t r, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* info) {
        guarded(r, "read", [&] { opRead(r, inode, size, offset, info); });
    };
    operations.release = [](fuse_req_t r, fuse_ino_t inode, fuse_file_info* info) {
        guarded(r, "release", [&] { opRelease(r, inode, info); });
    };
    operations.create = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
        guarded(r, "create", [&] { opCreate(r, parent, name, mode, info); });
    };
    operations.write = [](fuse_req_t r, fuse_ino_t inode, const char* data, size_t size, off_t offset,
                          fuse_file_info* info) { guarded(r, "write", [&] { opWrite(r, inode, data, size, offset, info); }); };
    operations.setattr = [](fuse_req_t r, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info* info) {
        guarded(r, "setattr", [&] { opSetattr(r, inode, attributes, toSet, info); });
    };
    operations.fsync = [](fuse_req_t r, fuse_ino_t inode, int dataOnly, fuse_file_info* info) {
        guarded(r, "fsync", [&] { opFsync(r, inode, dataOnly, info); });
    };
    operations.mkdir = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode) {
        guarded(r, "mkdir", [&] { opMkdir(r, parent, name, mode); });
    };
    operations.unlink = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        guarded(r, "unlink", [&] { opUnlink(r, parent, name); });
    };
    operations.rmdir = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        guarded(r, "rmdir", [&] { opRmdir(r, parent, name); });
    };
    operations.rename = [](fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                           const char* newName, unsigned int flags) {
        guarded(r, "rename", [&] { opRename(r, parent, name, newParent, newName, flags); });
    };
    operations.statfs = [](fuse_req_t r, fuse_ino_t inode) { guarded(r, "statfs", [&] { opStatfs(r, inode); }); };
    return operations;
}

}  // namespace

const fuse_lowlevel_ops& kernelOperations() {
    // Built once, in a thread-safe way, and the reference stays valid for the rest of the program.
    static const fuse_lowlevel_ops operations = makeOperations();
    return operations;
}

}  // namespace nimbuscrate::fp::host
