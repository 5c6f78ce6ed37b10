/* The devkit (user) register window of a virtual card. */
#include <exanic/util.h>

#include <stddef.h>

#include "exanic_internal.h"

volatile uint32_t *exanic_get_devkit_registers(exanic_t *exanic)
{
    if (exanic == NULL || (exanic->header->flags & VCARD_FLAG_USER_IMAGE) == 0)
        return NULL;
    return vcard_registers(exanic->base);
}
