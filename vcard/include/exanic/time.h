/* Virtual ExaNIC: the part of libexanic's time.h that the handler uses. The card counts
 * ticks of tick_hz since the Unix epoch; frames carry the low 32 bits of the count at
 * their arrival. */
#ifndef EXANIC_TIME_H
#define EXANIC_TIME_H

#include <stdint.h>

#include "exanic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The card's full tick count since the epoch. */
typedef int64_t exanic_cycles_t;
/* Its low 32 bits, as a frame's timestamp carries them. */
typedef uint32_t exanic_cycles32_t;

/* The full count nearest to the card's clock now whose low 32 bits are `timestamp`:
 * right within half a wrap (about 13 s at the default rate) of the frame's arrival.
 * 0 when the card keeps no time (tick_hz 0). */
exanic_cycles_t exanic_expand_timestamp(exanic_t *exanic, exanic_cycles32_t timestamp);

/* Ticks to ns, rounded down (the card's rate must not be 0). */
int64_t exanic_cycles_to_ns(exanic_t *exanic, exanic_cycles_t cycles);

#ifdef __cplusplus
}
#endif

#endif
