#include <gtest/gtest.h>

#include "host/standalone/QuitQuestion.h"

namespace {

TEST(QuitQuestion, AsksOnlyWithUnsavedEditsOnALoadedPage) {
    struct Case {
        bool unsavedEdits;
        bool pageLoaded;
        bool asks;
    };
    for (const Case& c :
         {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}, Case{false, false, false}}) {
        QuitQuestion question;
        EXPECT_EQ(question.shouldAsk(c.unsavedEdits, c.pageLoaded, 1000), c.asks)
            << "unsaved " << c.unsavedEdits << ", page loaded " << c.pageLoaded;
    }
}

TEST(QuitQuestion, ASilentPageLetsTheNextCloseQuitAfterTheTimeout) {
    QuitQuestion question;
    ASSERT_TRUE(question.shouldAsk(true, true, 1000));
    // Closing again while the dialog is up asks again, timed from the first question.
    EXPECT_TRUE(question.shouldAsk(true, true, 1000 + QuitQuestion::kAnswerTimeoutMs - 1));
    EXPECT_FALSE(question.shouldAsk(true, true, 1000 + QuitQuestion::kAnswerTimeoutMs));
    // After that quit was refused (the program stayed), the next close asks afresh.
    EXPECT_TRUE(question.shouldAsk(true, true, 1000 + QuitQuestion::kAnswerTimeoutMs + 1));
}

TEST(QuitQuestion, AnAnswerRestartsTheTimeAndTheCounterMayWrap) {
    QuitQuestion question;
    ASSERT_TRUE(question.shouldAsk(true, true, 0xffffff00u));
    // 0x100 + 0x10 ms later across the wrap: still within the timeout.
    EXPECT_TRUE(question.shouldAsk(true, true, 0x10u));
    EXPECT_FALSE(question.shouldAsk(true, true, 0xffffff00u + QuitQuestion::kAnswerTimeoutMs));
    // "Cancel" answered: a close long after asks again instead of quitting.
    ASSERT_TRUE(question.shouldAsk(true, true, 5000));
    question.answered();
    EXPECT_TRUE(question.shouldAsk(true, true, 5000 + 3 * QuitQuestion::kAnswerTimeoutMs));
}

}  // namespace
