// Mount resolution: the mount table and the process scan put together.  A
// daemon answers for a mount only when it runs as the mount's owner; a path
// is resolved through the longest served mount that contains it, and an
// archive is reported as mounted only on a mount that the table lists.
#include "mount/resolve.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "mount/daemon.h"
#include "mount/mount_table.h"
#include "mount/path.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

// Whether a daemon of real uid uid may answer for a mount of owner owner.
bool owner_accepts(long owner, long uid)
{
    return owner == MOUNT_OWNER_ANY || (owner >= 0 && owner == uid);
}

// Which daemon argument is compared with the target, and which one is
// resolved and returned on a match.
enum class wanted { archive_of_mount, mount_of_archive };

// The scan both searches share: 1 and the returned argument, resolved, in
// *result for the first daemon that matches the canonical form of given and
// that the owner of its mount accepts; 0 when none does; -1 when the process
// tree cannot be listed.  The owner is owner for archive_of_mount, and for
// mount_of_archive the one that mounts lists for the resolved mount point.
int scan_daemons(const char *proc_root, const char *given, wanted what, long owner,
                 const mount_list *mounts, char **result)
{
    daemon_scan scan;
    if (!scan.open(proc_root))
        return -1;
    owned_str target(absolute_path(given));

    char own_cwd[PATH_MAX];
    if (!getcwd(own_cwd, sizeof own_cwd))
        own_cwd[0] = '\0';

    const bool by_mount = what == wanted::archive_of_mount;
    daemon_entry d;
    while (scan.next(&d)) {
        if (by_mount && !owner_accepts(owner, d.uid))
            continue;
        const char *compared = (by_mount ? d.mount_arg : d.archive_arg).get();
        const char *returned = (by_mount ? d.archive_arg : d.mount_arg).get();
        // Two comparisons per daemon: against its own working directory,
        // then against the checker's.
        const char *base = nullptr;
        const char *bases[2] = {d.cwd.get(), own_cwd};
        for (const char *candidate_base : bases) {
            owned_str joined(join_path(compared, candidate_base));
            owned_str candidate(absolute_path(joined.get()));
            if (!std::strcmp(candidate.get(), target.get())) {
                base = candidate_base;
                break;
            }
        }
        if (!base)
            continue;
        owned_str joined(join_path(returned, base));
        owned_str found(absolute_path(joined.get()));
        if (!by_mount && !owner_accepts(mounts->owner_of(found.get()), d.uid))
            continue;
        *result = found.release();
        return 1;
    }
    return 0;
}

} // namespace

int find_archive_of_mount_at(const char *proc_root, const char *mount_point, long owner,
                             char **archive_path)
{
    int r = scan_daemons(proc_root, mount_point, wanted::archive_of_mount, owner, nullptr,
                         archive_path);
    return r == 1 ? 0 : -1;
}

int find_mount_of_archive_at(const char *mounts_file, const char *proc_root,
                             const char *archive_path, char **mount_point)
{
    // An unreadable table lists no mount, so no daemon is accepted.
    mount_list mounts;
    read_ondrax_mounts(mounts_file, &mounts);
    // A daemon counts only on a listed mount: without one, no daemon needs
    // to be read (a run over many archives would read every process once
    // for each), and only whether the processes can be listed is told.
    if (mounts.count() == 0) {
        dir_ptr procs(opendir(proc_root));
        return procs ? 0 : -1;
    }
    return scan_daemons(proc_root, archive_path, wanted::mount_of_archive, MOUNT_OWNER_NONE,
                        &mounts, mount_point);
}

int find_mount_of_archive(const char *archive_path, char **mount_point)
{
    return find_mount_of_archive_at("/proc/mounts", "/proc", archive_path, mount_point);
}

int resolve_in_mount_at(const char *mounts_file, const char *proc_root, const char *path,
                        char **archive_path, char **mount_point, char **path_inside)
{
    owned_str p(absolute_path(path));
    mount_list mounts;
    if (read_ondrax_mounts(mounts_file, &mounts) != 0 || mounts.count() == 0)
        return -1;

    // The longest mount point that equals the path or is a leading part of
    // it up to a '/'.
    const char *chosen = nullptr;
    size_t chosen_len = 0;
    size_t plen = std::strlen(p.get());
    for (size_t i = 0; i < mounts.count(); ++i) {
        const char *m = mounts[i].mount_point;
        size_t l = std::strlen(m);
        bool contains = l <= plen && !std::memcmp(p.get(), m, l) &&
                        (p.get()[l] == '\0' || p.get()[l] == '/');
        if (contains && (!chosen || l > chosen_len)) {
            chosen = m;
            chosen_len = l;
        }
    }
    if (!chosen)
        return -1;

    const char *inside = p.get() + chosen_len;
    if (*inside == '/')
        ++inside;
    char *archive = nullptr;
    if (find_archive_of_mount_at(proc_root, chosen, mounts.owner_of(chosen), &archive) != 0)
        return -1;
    *archive_path = archive;
    *mount_point = must_strdup(chosen);
    *path_inside = must_strdup(inside);
    return 0;
}

int resolve_in_mount(const char *path, char **archive_path, char **mount_point, char **path_inside)
{
    return resolve_in_mount_at("/proc/mounts", "/proc", path, archive_path, mount_point,
                               path_inside);
}
