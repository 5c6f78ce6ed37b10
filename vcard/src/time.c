/* The card's time: libexanic's expansion of a frame's 32-bit stamp and its conversion. */
#include <exanic/time.h>

#include "exanic_internal.h"

exanic_cycles_t exanic_expand_timestamp(exanic_t *exanic, exanic_cycles32_t timestamp)
{
    if (exanic->tick_hz == 0)
        return 0;
    exanic_cycles_t now = (exanic_cycles_t)__atomic_load_n(&exanic->header->clock.hw_time, __ATOMIC_ACQUIRE);
    /* The nearest count to the card's time with these low bits, as libexanic rounds. */
    now += (int32_t)(timestamp - (uint32_t)now);
    return now;
}

int64_t exanic_cycles_to_ns(exanic_t *exanic, exanic_cycles_t cycles)
{
    const int64_t hz = exanic->tick_hz;
    return cycles / hz * 1000000000 + cycles % hz * 1000000000 / hz;
}
