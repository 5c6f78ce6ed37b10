/* Virtual ExaNIC: the part of libexanic's util.h that the handler uses. */
#ifndef EXANIC_UTIL_H
#define EXANIC_UTIL_H

#include <stdint.h>

#include "exanic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The user (devkit) register window; NULL when the card carries no user image. */
volatile uint32_t *exanic_get_devkit_registers(exanic_t *exanic);

#ifdef __cplusplus
}
#endif

#endif
