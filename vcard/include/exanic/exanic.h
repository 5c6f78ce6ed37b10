/* Virtual ExaNIC: the part of libexanic's exanic.h that the handler uses. */
#ifndef EXANIC_EXANIC_H
#define EXANIC_EXANIC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct exanic exanic_t;

/* Opens the card named like "exanic0"; NULL on failure, reason in exanic_get_last_error(). */
exanic_t *exanic_acquire_handle(const char *device_name);
void exanic_release_handle(exanic_t *exanic);
/* Text of the last failure on the calling thread. */
const char *exanic_get_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
