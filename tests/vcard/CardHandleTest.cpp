/*
 * Checks how a virtual card is found, opened, shared and removed, using the exanic calls a driver
 * makes on one side and the VirtualCard object on the other. Cards are looked up by device name,
 * so each test makes its own name or uses the card of its fixture. A handle comes first, then
 * receive buffers or registers are taken from it. Failures are checked by the null result and, for
 * most calls, by the text of exanic_get_last_error.
 */
#include <cstring>

#include "TestCard.h"

using vcardtest::CardTest;
using vcardtest::Pattern;
using vcardtest::Rx;
using vcardtest::UniqueDevice;

namespace {

TEST(CardHandle, MissingCardSaysHowToStartOne) {
    const std::string device = UniqueDevice("missing");
    EXPECT_EQ(exanic_acquire_handle(device.c_str()), nullptr);
    const std::string error = exanic_get_last_error();
    EXPECT_NE(error.find("no virtual card named " + device), std::string::npos) << error;
    EXPECT_NE(error.find("exanic-sim serve --device " + device), std::string::npos) << error;
}

TEST(CardHandle, NamesThatCannotBeACard) {
    const std::string tooLong(200, 'x');
    // A null pointer, an empty name, a slash and a 200-character name must be refused both when
    // opening and when creating a card.
    const char* names[] = {nullptr, "", "a/b", tooLong.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(exanic_acquire_handle(name), nullptr);
        EXPECT_NE(std::strstr(exanic_get_last_error(), "invalid device name"), nullptr) << exanic_get_last_error();
        // Create takes a std::string, which can't be built from a null pointer, so the null case
        // is tried as an empty name.
        EXPECT_EQ(vcard::VirtualCard::Create(name ? name : ""), nullptr);
    }
}

TEST(CardHandle, CardLifetime) {
    const std::string device = UniqueDevice("lifetime");
    auto first = vcard::VirtualCard::Create(device);
    ASSERT_TRUE(first);
    const std::vector<char> frame = Pattern(64, 1);

    // Creating again replaces the card; the old object must not remove the new one.
    auto second = vcard::VirtualCard::Create(device);
    ASSERT_TRUE(second);
    // The old owner goes while the new card has the same name. If it removed the card by name
    // alone, the acquire below would find nothing.
    first.reset();
    exanic_t* handle = exanic_acquire_handle(device.c_str());
    ASSERT_NE(handle, nullptr) << exanic_get_last_error();
    {
        Rx rx(handle, 0);
        ASSERT_TRUE(second->Push(0, frame.data(), frame.size()));
        std::vector<char> got;
        EXPECT_EQ(rx.Receive(got), 64) << "the handle is on the replacement card";
    }
    exanic_release_handle(handle);

    // Removed with its owner by default ...
    second.reset();
    EXPECT_EQ(exanic_acquire_handle(device.c_str()), nullptr);

    // ... or left for others until removed explicitly.
    vcard::CardOptions keep;
    keep.removeOnDestroy = false;
    // The returned owner is a temporary and is destroyed at the end of this statement, so the
    // handle below opens a card that no longer has an owner.
    ASSERT_TRUE(vcard::VirtualCard::Create(device, keep));
    handle = exanic_acquire_handle(device.c_str());
    EXPECT_NE(handle, nullptr) << exanic_get_last_error();
    exanic_release_handle(handle);
    EXPECT_TRUE(vcard::VirtualCard::Remove(device));
    // The first call already took the card away, so a second one has nothing to remove and reports
    // false.
    EXPECT_FALSE(vcard::VirtualCard::Remove(device));
    EXPECT_EQ(exanic_acquire_handle(device.c_str()), nullptr);
}

class CardHandleOnCard : public CardTest {};

TEST_F(CardHandleOnCard, RxBufferArguments) {
    struct Case {
        int port;
        int buffer;
        const char* errorHas;
    };
    // The fixture's card has ports 0 and 1 with receive buffer 0 on each, so the cases step just
    // outside both ranges. The error must name the offending argument and its value.
    const Case cases[] = {
        {-1, 0, "invalid port number -1"},
        {2, 0, "invalid port number 2"},
        {0, 1, "invalid rx buffer 1"},
        {1, -1, "invalid rx buffer -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorHas);
        EXPECT_EQ(exanic_acquire_rx_buffer(m_handle, c.port, c.buffer), nullptr);
        EXPECT_NE(std::strstr(exanic_get_last_error(), c.errorHas), nullptr) << exanic_get_last_error();
    }
    EXPECT_EQ(exanic_acquire_rx_buffer(nullptr, 0, 0), nullptr);
    for (int port : {0, 1}) {
        exanic_rx_t* rx = exanic_acquire_rx_buffer(m_handle, port, 0);
        EXPECT_NE(rx, nullptr) << exanic_get_last_error();
        exanic_release_rx_buffer(rx);
    }
}

TEST_F(CardHandleOnCard, RegistersAreSharedBothWays) {
    volatile uint32_t* regs = exanic_get_devkit_registers(m_handle);
    ASSERT_NE(regs, nullptr);
    // Asking again gives the same address, not a second mapping.
    EXPECT_EQ(regs, exanic_get_devkit_registers(m_handle));
    EXPECT_EQ(regs[513], 0u) << "a new card starts with every register 0";

    // First the card side writes and the library's pointer reads, then the other way round;
    // neither side needs a call to pass the value on.
    ASSERT_TRUE(m_card->WriteRegister(1, 0x20240601u));
    EXPECT_EQ(regs[1], 0x20240601u);
    regs[1793] = 1;
    regs[vcard::VirtualCard::kRegisters - 1] = 7;
    EXPECT_EQ(m_card->ReadRegister(1793), 1u);
    EXPECT_EQ(m_card->ReadRegister(vcard::VirtualCard::kRegisters - 1), 7u);
    EXPECT_EQ(m_card->Registers()[1793], 1u);

    // Valid indexes end at kRegisters - 1, written above. One past that, a write is refused and a
    // read gives 0 instead of touching memory beyond the registers.
    EXPECT_FALSE(m_card->WriteRegister(vcard::VirtualCard::kRegisters, 1));
    EXPECT_EQ(m_card->ReadRegister(vcard::VirtualCard::kRegisters), 0u);
}

// The receive buffers keep the card mapped: the handle may be released first, in
// either order of the buffers, and the last release unmaps.
TEST(CardHandle, BuffersOutliveTheHandleTheyCameFrom) {
    const std::string device = UniqueDevice("refcount");
    auto card = vcard::VirtualCard::Create(device);
    ASSERT_TRUE(card);
    const std::vector<char> frame = Pattern(200, 3);
    struct Case {
        const char* what;
        bool releasePort0First;
    };
    const Case cases[] = {{"port 0 buffer released first", true}, {"port 1 buffer released first", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exanic_t* handle = exanic_acquire_handle(device.c_str());
        ASSERT_NE(handle, nullptr) << exanic_get_last_error();
        exanic_rx_t* rx0 = exanic_acquire_rx_buffer(handle, 0, 0);
        exanic_rx_t* rx1 = exanic_acquire_rx_buffer(handle, 1, 0);
        ASSERT_NE(rx0, nullptr) << exanic_get_last_error();
        ASSERT_NE(rx1, nullptr) << exanic_get_last_error();
        // From here on only the two buffers hold the mapping, and the handle must not be used
        // again.
        exanic_release_handle(handle);

        std::vector<char> got(2048);
        exanic_rx_t* first = c.releasePort0First ? rx0 : rx1;
        exanic_rx_t* second = c.releasePort0First ? rx1 : rx0;
        const int secondPort = c.releasePort0First ? 1 : 0;
        exanic_release_rx_buffer(first);
        // The push comes after the other buffer's release, so the frame can only arrive if the
        // remaining buffer still has a live mapping of the card.
        ASSERT_TRUE(card->Push(secondPort, frame.data(), frame.size()));
        ASSERT_EQ(exanic_receive_frame(second, got.data(), got.size(), nullptr), 200);
        got.resize(200);
        EXPECT_EQ(got, frame);
        exanic_release_rx_buffer(second);
    }
    exanic_release_rx_buffer(nullptr);  // like libexanic: nothing to release
}

TEST(CardHandle, NoUserImageMeansNoRegistersAndNoErrorText) {
    const std::string device = UniqueDevice("noimage");
    vcard::CardOptions options;
    options.userImage = false;
    auto card = vcard::VirtualCard::Create(device, options);
    ASSERT_TRUE(card);
    exanic_t* handle = exanic_acquire_handle(device.c_str());
    ASSERT_NE(handle, nullptr) << exanic_get_last_error();

    // Port 5 is refused on purpose, to leave a known error text behind. The register call that
    // follows returns null without replacing it, so a null there must not be explained with
    // exanic_get_last_error.
    EXPECT_EQ(exanic_acquire_rx_buffer(handle, 5, 0), nullptr);
    // Held as a string so that the comparison is with the text as it was, even if the library
    // reuses its buffer.
    const std::string before = exanic_get_last_error();
    EXPECT_EQ(exanic_get_devkit_registers(handle), nullptr);
    EXPECT_EQ(before, exanic_get_last_error());
    exanic_release_handle(handle);
}

}  // namespace
