// The book check's one-branch way (BookClearlyInOrder) against the full check: it decides
// as CheckBook does for the same prices with every level filled, and whatever it passes
// CheckBook passes with the book's own volumes. Books in order are disturbed at random:
// equal and swapped neighbours, crossed and touching best levels, NaN, infinities, signed
// zeros, empty levels, volumes of 0, -1 and INT_MIN; levels 6 to 10 carry garbage the
// check must not read as the book.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "udp/BookCheck.h"

namespace {

struct Book {
    double bidPx[10];
    int32_t bidVol[10];
    int32_t askVol[10];
    double askPx[10];
};

bool Passes(const Book& b) { return CheckBook(b.bidPx, b.bidVol, b.askPx, b.askVol).Fault() == BookFault::None; }

// The same prices with every level filled.
bool PassesFilled(Book b) {
    for (int k = 0; k < 10; ++k) b.bidVol[k] = b.askVol[k] = 1;
    return Passes(b);
}

bool ShortWay(const Book& b) { return BookClearlyInOrder(b.bidPx, b.askPx); }

class Disturber {
public:
    explicit Disturber(uint32_t seed) : m_rng(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }

    Book InOrder() {
        Book b{};
        const double mid = Int(-3, 200);
        const double step = Int(1, 3);
        for (int k = 0; k < 10; ++k) {
            b.bidPx[k] = mid - step * k;
            b.askPx[k] = mid + step * (k + 1);
            b.bidVol[k] = Int(1, 40);
            b.askVol[k] = Int(1, 40);
        }
        for (int k = 5; k < 10; ++k) {  // beyond the checked levels: anything
            b.bidPx[k] = Int(-500, 500);
            b.askPx[k] = Int(-500, 500);
            b.bidVol[k] = Int(-5, 5);
            b.askVol[k] = Int(-5, 5);
        }
        return b;
    }

    void Disturb(Book& b) {
        const double specials[] = {0.0,
                                   -0.0,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   1e-6};
        const int32_t volumes[] = {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
        const int k = Int(0, 4);
        const bool bid = Int(0, 1) == 0;
        double* px = bid ? b.bidPx : b.askPx;
        int32_t* vol = bid ? b.bidVol : b.askVol;
        switch (Int(0, 6)) {
            case 0: px[k] = px[k == 4 ? 3 : k + 1]; break;  // equal to a neighbour
            case 1: px[k] += Int(-4, 4); break;
            case 2: px[k] = specials[Int(0, 5)]; break;
            case 3: vol[k] = volumes[Int(0, 3)]; break;
            case 4: b.askPx[0] = b.bidPx[0] + Int(-1, 0); break;  // touching or crossed
            case 5:                                               // empty
                px[k] = 0.0;
                vol[k] = 0;
                break;
            default: std::swap(px[k], px[k == 4 ? 3 : k + 1]); break;
        }
    }

private:
    std::mt19937 m_rng;
};

TEST(BookCheckTest, ShortWayDecidesAsTheFullCheckOfTheFilledBook) {
    Disturber gen(11);
    int passed = 0;
    int refused = 0;
    int refusedOnlyFilled = 0;  // passed by the full check thanks to an empty level
    for (int i = 0; i < 200000; ++i) {
        Book b = gen.InOrder();
        const int disturbances = gen.Int(0, 3);
        for (int d = 0; d < disturbances; ++d) gen.Disturb(b);
        const bool shortWay = ShortWay(b);
        ASSERT_EQ(shortWay, PassesFilled(b)) << "book " << i;
        if (shortWay) {
            ASSERT_TRUE(Passes(b)) << "book " << i;
        }
        (shortWay ? passed : refused) += 1;
        refusedOnlyFilled += !shortWay && Passes(b);
    }
    // Each answer comes often enough to mean something.
    EXPECT_GT(passed, 20000);
    EXPECT_GT(refused, 20000);
    EXPECT_GT(refusedOnlyFilled, 1000);
}

// The edges by name: each must be refused (or passed) as the full check decides.
TEST(BookCheckTest, EdgesAgreeWithTheFullCheck) {
    Disturber gen(3);
    struct Case {
        const char* name;
        void (*change)(Book&);
        bool passes;
    };
    const Case cases[] = {
        {"in order", [](Book&) {}, true},
        {"best levels touching", [](Book& b) { b.askPx[0] = b.bidPx[0]; }, false},
        {"bids level 4 equal to level 5", [](Book& b) { b.bidPx[3] = b.bidPx[4]; }, false},
        {"asks level 1 above level 2", [](Book& b) { b.askPx[0] = b.askPx[1] + 1; }, false},
        {"bid level 5 priced without volume", [](Book& b) { b.bidVol[4] = 0; }, true},
        {"ask level 1 of volume INT_MIN", [](Book& b) { b.askVol[0] = std::numeric_limits<int32_t>::min(); }, true},
        {"level 6 out of order", [](Book& b) { b.bidPx[5] = b.bidPx[0] + 100; }, true},
        // NaN compares false both ways: the full check finds no fault, nor may the short way.
        {"bid level 1 NaN", [](Book& b) { b.bidPx[0] = std::numeric_limits<double>::quiet_NaN(); }, true},
        {"ask level 1 NaN, the second levels crossed",
         [](Book& b) {
             b.askPx[0] = std::numeric_limits<double>::quiet_NaN();
             b.askPx[1] = b.bidPx[1] - 1;
             for (int k = 2; k < 5; ++k) b.askPx[k] = b.askPx[1] + k;
         },
         true},
    };
    for (const Case& c : cases) {
        Book b = gen.InOrder();
        c.change(b);
        EXPECT_EQ(Passes(b), c.passes) << c.name;
        EXPECT_EQ(ShortWay(b), c.passes) << c.name;
    }
    // An empty ask level 5 is skipped by the full check only: the short way asks it.
    Book b = gen.InOrder();
    b.askPx[4] = 0.0;
    b.askVol[4] = 0;
    EXPECT_TRUE(Passes(b));
    EXPECT_FALSE(ShortWay(b));
}

}  // namespace
