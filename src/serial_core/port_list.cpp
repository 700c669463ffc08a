// The machine's serial ports, from sysfs: each tty of /sys/class/tty with a
// device behind it, its driver, its USB descriptor, udev's links to its node
// and the holder of its exclusive lock. Nothing is opened: opening a tty
// raises its modem lines, which resets some boards.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial_core/serial_internal.h"
#include "util/log.h"

namespace {

// A path built from parts; false when it does not fit.
bool join(char *out, size_t size, const char *a, const char *b) {
    int n = snprintf(out, size, "%s/%s", a, b);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// text cut to fit size bytes with its NUL, at a UTF-8 character's boundary.
void copy_text(char *out, size_t size, const char *text) {
    size_t n = strlen(text);
    if (n >= size) {
        n = size - 1;
        // Back off continuation bytes (10xxxxxx) to the start of their
        // character, and leave that character out.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            n--;
        }
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

// The first line of a sysfs attribute, without its newline, cut to size;
// false when the file cannot be read.
bool read_attribute(const char *dir, const char *name, char *out, size_t size) {
    char path[PATH_MAX];
    out[0] = '\0';
    if (!join(path, sizeof path, dir, name)) {
        return false;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    (void)fclose(f);
    if (ok) {
        line[strcspn(line, "\n")] = '\0';
        copy_text(out, size, line);
    }
    return ok;
}

// A sysfs attribute holding a hex number (idVendor "0403",
// bInterfaceNumber "00"); -1 when there is none.
long hex_attribute(const char *dir, const char *name) {
    char text[32];
    if (!read_attribute(dir, name, text, sizeof text) || text[0] == '\0') {
        return -1;
    }
    char *end = nullptr;
    long value = strtol(text, &end, 16);
    return *end == '\0' && value >= 0 ? value : -1;
}

// The last part of the target of dir/name (a sysfs link: "driver",
// "subsystem"), or "" for none.
void link_target_name(const char *dir, const char *name, char *out, size_t size) {
    char path[PATH_MAX];
    char target[PATH_MAX];
    out[0] = '\0';
    if (!join(path, sizeof path, dir, name)) {
        return;
    }
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) {
        return;
    }
    target[n] = '\0';
    const char *last = strrchr(target, '/');
    copy_text(out, size, last != nullptr ? last + 1 : target);
}

// dir's parent, in place; false (dir unchanged) unless both are below top
// ("<sys>/devices", resolved): a walk up the tree never leaves it.
bool to_parent(char *dir, const char *top) {
    size_t top_len = strlen(top);
    char *slash = strrchr(dir, '/');
    if (strncmp(dir, top, top_len) != 0 || dir[top_len] != '/' || slash == nullptr ||
        static_cast<size_t>(slash - dir) <= top_len) {
        return false;
    }
    *slash = '\0';
    return true;
}

// The device's driver. The serial core of newer kernels puts devices of
// its own bus between a UART and its tty (subsystem serial-base, drivers
// "port" and "ctrl"): the driver named is the UART's, above them.
void driver_of(const char *device, const char *top, char *out, size_t size) {
    char dir[PATH_MAX];
    copy_text(dir, sizeof dir, device);
    char subsystem[64];
    link_target_name(dir, "subsystem", subsystem, sizeof subsystem);
    while (strcmp(subsystem, "serial-base") == 0 && to_parent(dir, top)) {
        link_target_name(dir, "subsystem", subsystem, sizeof subsystem);
    }
    link_target_name(dir, "driver", out, size);
}

// The USB device above device, when there is one: the first directory up
// the tree with idVendor and idProduct; the interface on the way.
void usb_of(const char *device, const char *top, vexo_port_info *info) {
    char dir[PATH_MAX];
    copy_text(dir, sizeof dir, device);
    do {
        long interface = hex_attribute(dir, "bInterfaceNumber");
        if (interface >= 0 && info->usb_interface < 0) {
            info->usb_interface = static_cast<int32_t>(interface);
        }
        long vendor = hex_attribute(dir, "idVendor");
        long product = hex_attribute(dir, "idProduct");
        if (vendor >= 0 && vendor <= 0xFFFF && product >= 0 && product <= 0xFFFF) {
            info->usb = 1;
            info->vendor_id = static_cast<uint16_t>(vendor);
            info->product_id = static_cast<uint16_t>(product);
            (void)read_attribute(dir, "serial", info->serial, sizeof info->serial);
            (void)read_attribute(dir, "manufacturer", info->manufacturer,
                                 sizeof info->manufacturer);
            (void)read_attribute(dir, "product", info->product, sizeof info->product);
            return;
        }
    } while (to_parent(dir, top));
    info->usb_interface = -1;
}

// The first link in name order in dev/serial/<kind> whose target is the
// file of node, as a path under dev; "" for none (or one too long).
void link_to(const char *dev, const char *kind, const struct stat &node, char *out, size_t size) {
    out[0] = '\0';
    char dir[PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s/serial/%s", dev, kind) >= static_cast<int>(sizeof dir)) {
        return;
    }
    struct dirent **entries = nullptr;
    int n = scandir(dir, &entries, nullptr, alphasort);
    if (n < 0) {
        return;
    }
    for (int i = 0; i < n; i++) {
        char path[PATH_MAX];
        struct stat st;
        if (out[0] == '\0' && entries[i]->d_name[0] != '.' &&
            join(path, sizeof path, dir, entries[i]->d_name) && stat(path, &st) == 0 &&
            st.st_dev == node.st_dev && st.st_ino == node.st_ino && strlen(path) < size) {
            copy_text(out, size, path);
        }
        free(entries[i]);
    }
    free(entries);
}

// Whether dev/name is a port, and then what there is to know of it.
bool describe(const port_list_roots *roots, const char *top, const char *name,
              vexo_port_info *info) {
    memset(info, 0, sizeof *info);
    info->usb_interface = -1;
    char tty[PATH_MAX];
    char link[PATH_MAX];
    char device[PATH_MAX];
    if (snprintf(tty, sizeof tty, "%s/class/tty/%s", roots->sys, name) >=
            static_cast<int>(sizeof tty) ||
        !join(link, sizeof link, tty, "device") || realpath(link, device) == nullptr) {
        return false;  // no device behind it: a virtual terminal, the console, ptmx
    }
    driver_of(device, top, info->driver, sizeof info->driver);
    char type[16];
    if (strcmp(info->driver, "serial8250") == 0 && read_attribute(tty, "type", type, sizeof type) &&
        strcmp(type, "0") == 0) {
        return false;  // a placeholder: the 8250 driver found no UART there
    }
    if (!join(info->path, sizeof info->path, roots->dev, name)) {
        return false;
    }
    // No node: nothing to open. A node that cannot be looked at is listed
    // without the links and the lock, which need it.
    struct stat node;
    bool have_node = stat(info->path, &node) == 0;
    if (!have_node && (errno == ENOENT || errno == ENOTDIR)) {
        return false;
    }
    usb_of(device, top, info);
    if (!have_node) {
        return true;
    }
    link_to(roots->dev, "by-id", node, info->by_id, sizeof info->by_id);
    link_to(roots->dev, "by-path", node, info->by_path, sizeof info->by_path);
    char locks[PATH_MAX];
    long holder = 0;
    if (join(locks, sizeof locks, roots->proc, "locks") &&
        serial_flock_holder(locks, node, &holder)) {
        info->in_use = 1;
        if (holder > 0 && holder <= INT32_MAX) {
            info->holder_pid = static_cast<int32_t>(holder);
            serial_process_name(roots->proc, holder, info->holder_name, sizeof info->holder_name);
        }
    }
    return true;
}

// Whether a run of digits starts at s.
bool digit(const char *s) {
    return *s >= '0' && *s <= '9';
}

// Names in the order a person counts them: a run of digits compares as its
// number (ttyS2 before ttyS10).
int compare_names(const void *a, const void *b) {
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    while (*x != '\0' && *y != '\0') {
        if (digit(x) && digit(y)) {
            while (*x == '0' && digit(x + 1)) {
                x++;
            }
            while (*y == '0' && digit(y + 1)) {
                y++;
            }
            size_t nx = strspn(x, "0123456789");
            size_t ny = strspn(y, "0123456789");
            if (nx != ny) {
                return nx < ny ? -1 : 1;
            }
            int c = strncmp(x, y, nx);
            if (c != 0) {
                return c;
            }
            x += nx;
            y += ny;
        } else if (*x != *y) {
            return static_cast<unsigned char>(*x) < static_cast<unsigned char>(*y) ? -1 : 1;
        } else {
            x++;
            y++;
        }
    }
    return *x == *y ? strcmp(x, y) : *x == '\0' ? -1 : 1;
}

// The names in dir (but . and ..), sorted by compare_names, in one
// allocation the caller frees; the count in *count. nullptr when dir cannot
// be read (errno set) or memory runs out.
char **sorted_names(const char *dir, size_t *count) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return nullptr;
    }
    char **names = nullptr;
    size_t n = 0;
    size_t room = 0;
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        if (n == room) {
            room = room == 0 ? 64 : room * 2;
            void *grown = realloc(names, room * sizeof *names);
            if (grown == nullptr) {
                ok = false;
                break;
            }
            names = static_cast<char **>(grown);
        }
        names[n] = strdup(e->d_name);
        if (names[n] == nullptr) {
            ok = false;
            break;
        }
        n++;
    }
    (void)closedir(d);
    if (!ok) {
        for (size_t i = 0; i < n; i++) {
            free(names[i]);
        }
        free(names);
        errno = ENOMEM;
        return nullptr;
    }
    if (n > 0) {
        qsort(names, n, sizeof *names, compare_names);
    }
    *count = n;
    return names;
}

}  // namespace

int32_t port_list(const port_list_roots *roots, vexo_port_info *out, int32_t max) {
    // The caller's element size: the size field and the path at least.
    const size_t least = offsetof(vexo_port_info, path) + sizeof(vexo_port_info::path);
    uint32_t stride = 0;
    if (max > 0 && out != nullptr) {
        memcpy(&stride, &out->size, sizeof stride);
    }
    if (max < 0 || (max > 0 && (out == nullptr || stride < least))) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG,
             "vexo_list_ports: no room (out NULL, max %d, or a size below %zu)",
             static_cast<int>(max), least);
        return -1;
    }
    char classes[PATH_MAX];
    char devices[PATH_MAX];
    char top[PATH_MAX];
    if (!join(classes, sizeof classes, roots->sys, "class/tty") ||
        !join(devices, sizeof devices, roots->sys, "devices")) {
        return -1;
    }
    // Walks up the device tree stop at <sys>/devices, resolved as the
    // device links are.
    if (realpath(devices, top) == nullptr) {
        copy_text(top, sizeof top, devices);
    }
    size_t count = 0;
    char **names = sorted_names(classes, &count);
    if (names == nullptr) {
        VLOG(ANDROID_LOG_ERROR, SERIAL_TAG, "vexo_list_ports: cannot read %s: %s", classes,
             strerror(errno));
        return -1;
    }
    const size_t filled = stride < sizeof(vexo_port_info) ? stride : sizeof(vexo_port_info);
    int32_t found = 0;
    for (size_t i = 0; i < count; i++) {
        vexo_port_info info;
        if (describe(roots, top, names[i], &info)) {
            if (found < max) {
                info.size = static_cast<uint32_t>(filled);
                memcpy(reinterpret_cast<char *>(out) + static_cast<size_t>(found) * stride, &info,
                       filled);
            }
            found++;
        }
        free(names[i]);
    }
    free(names);
    return found;
}

extern "C" VEXO_API int32_t vexo_list_ports(vexo_port_info *out, int32_t max) {
    static const port_list_roots machine = {"/sys", "/dev", "/proc"};
    return port_list(&machine, out, max);
}
