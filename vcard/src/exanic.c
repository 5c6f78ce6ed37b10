/* Opening a virtual card by device name, and the last-error text. */
#include <exanic/exanic.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "exanic_internal.h"

/* One buffer per thread, so a failure on one thread does not replace another's text. It starts
   empty, and a successful call does not clear it. */
static _Thread_local char last_error[256];

/* Text beyond 255 characters is cut off by vsnprintf(). */
void vcard_set_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(last_error, sizeof last_error, format, args);
    va_end(args);
}

const char *exanic_get_last_error(void)
{
    /* The same buffer each time: the next failure on this thread overwrites the text, so a caller
       that wants to keep it must copy it. */
    return last_error;
}

/* Follows the writer's rule for names: 64 characters pass, 65 do not. The buffers for the object
   name and the handle's name rely on that limit. */
static int valid_device_name(const char *name)
{
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL)
        return 0;
    return strnlen(name, VCARD_DEVICE_NAME_MAX + 1) <= VCARD_DEVICE_NAME_MAX;
}

/* Checks a mapped card; 0 when it is one this library can read. */
static int check_card(const char *name, const struct vcard_header *h, size_t size)
{
    /* Read first, with acquire: until the magic is there, the other fields may not have been
       written. */
    if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != VCARD_MAGIC) {
        vcard_set_error("%s is not a ready virtual card (still being created, or not a card)", name);
        return -1;
    }
    if (h->version != VCARD_VERSION) {
        vcard_set_error("virtual card %s has layout version %u, this library reads version %u", name,
                        h->version, VCARD_VERSION);
        return -1;
    }
    /* The vcard_* helpers compute addresses from compile-time constants, not from these fields, so
       each must match exactly. The size test keeps ring accesses within the object. */
    if (h->header_size != VCARD_HEADER_SIZE || h->register_count != VCARD_REGISTERS ||
        h->port_count != VCARD_PORTS || h->chunk_size != VCARD_CHUNK_SIZE ||
        h->chunk_payload != VCARD_CHUNK_PAYLOAD || h->ring_size != VCARD_RING_SIZE ||
        h->registers_offset != VCARD_REGISTERS_OFFSET || h->rings_offset != VCARD_RINGS_OFFSET ||
        h->total_size != VCARD_TOTAL_SIZE || size < VCARD_TOTAL_SIZE) {
        vcard_set_error("virtual card %s has an unexpected layout", name);
        return -1;
    }
    return 0;
}

exanic_t *exanic_acquire_handle(const char *device_name)
{
    if (!valid_device_name(device_name)) {
        vcard_set_error("invalid device name \"%s\"", device_name ? device_name : "(null)");
        return NULL;
    }
    /* The prefix's sizeof already counts the terminating NUL, so the longest valid name fits
       exactly. */
    char shm_name[sizeof VCARD_SHM_PREFIX + VCARD_DEVICE_NAME_MAX];
    snprintf(shm_name, sizeof shm_name, "%s%s", VCARD_SHM_PREFIX, device_name);

    /* Opened for writing because the shared mapping below is writable; without O_CREAT, a missing
       card is an error. */
    int fd = shm_open(shm_name, O_RDWR, 0);
    if (fd < 0) {
        if (errno == ENOENT)
            vcard_set_error("no virtual card named %s: start one with `exanic-sim serve --device %s`",
                            device_name, device_name);
        else
            vcard_set_error("cannot open virtual card %s: %s", device_name, strerror(errno));
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        vcard_set_error("cannot open virtual card %s: %s", device_name, strerror(errno));
        close(fd);
        return NULL;
    }
    /* The object has size 0 between the writer's shm_open() and ftruncate(). The whole header must
       be there before check_card() reads it. */
    if ((size_t)st.st_size < VCARD_HEADER_SIZE) {
        vcard_set_error("%s is not a ready virtual card (still being created, or not a card)", device_name);
        close(fd);
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    void *base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* Saved because close() may change errno. The mapping stays valid without the descriptor. */
    int map_errno = errno;
    close(fd);
    if (base == MAP_FAILED) {
        vcard_set_error("cannot map virtual card %s: %s", device_name, strerror(map_errno));
        return NULL;
    }
    if (check_card(device_name, (const struct vcard_header *)base, size) != 0) {
        munmap(base, size);
        return NULL;
    }
    exanic_t *exanic = calloc(1, sizeof *exanic);
    if (exanic == NULL) {
        vcard_set_error("out of memory opening %s", device_name);
        munmap(base, size);
        return NULL;
    }
    snprintf(exanic->name, sizeof exanic->name, "%s", device_name);
    exanic->base = base;
    exanic->size = size;
    exanic->header = (struct vcard_header *)base;
    /* The handle's own reference; each receive buffer adds one. */
    exanic->ref_count = 1;
    exanic->tick_hz = exanic->header->clock.tick_hz;
    return exanic;
}

/* The card stays mapped until the handle and every receive buffer acquired on it
 * are released, in any order (libexanic counts references the same way). */
void exanic_release_handle(exanic_t *exanic)
{
    if (exanic == NULL)
        return;
    /* With a handle and two buffers the count is 3, and only the third release unmaps.
       Acquire-release ordering makes the other threads' earlier use of the card complete before
       that. */
    if (__atomic_sub_fetch(&exanic->ref_count, 1, __ATOMIC_ACQ_REL) > 0)
        return;
    munmap(exanic->base, exanic->size);
    free(exanic);
}
