/*
 * Creates a virtual card and sets its version and date registers before handing ownership to the
 * caller; on failure it returns nullptr and fills in error.
 */
#include "sim/serve/SimCard.h"

#include "sim/serve/FpgaRegisters.h"

namespace sim {

std::unique_ptr<vcard::VirtualCard> CreateSimCard(const std::string& device, std::string* error) {
    std::string cardError;
    std::unique_ptr<vcard::VirtualCard> card = vcard::VirtualCard::Create(device, {}, &cardError);
    if (!card) {
        *error = "cannot create card " + device + ": " + cardError;
        return nullptr;
    }
    card->WriteRegister(reg::VERSION, reg::SIM_VERSION);
    card->WriteRegister(reg::DATE, reg::SIM_DATE);
    return card;
}

}  // namespace sim
