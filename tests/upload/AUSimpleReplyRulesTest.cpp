// The camera uploader's reply decisions, row by row: what a finished request says leads
// to one action. Above all, a body the service may hold is never sent again before a
// pre-check has said the content is not there.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "upload/AUSimpleReplyRules.h"

using namespace kavlo;

namespace {

// The state and the presence of a body are separate facts: precheck(404) has a body without a
// state, while precheck(200, "", false) has no body at all. Facts not set here keep their
// defaults.
ReplyFacts precheck(long status, const std::string& state = "", bool body = true) {
    ReplyFacts f;
    f.status = status;
    f.state = state;
    f.replyBody = body;
    return f;
}

// By default the whole body went out, which is the case where the service may already hold the
// content. Pass false for `bodySent` when the upload was cut short. The reply body stays set even
// for upload(0), as it comes from `precheck`.
ReplyFacts upload(long status, const std::string& state = "", bool bodySent = true) {
    ReplyFacts f = precheck(status, state);
    f.upload = true;
    f.bodySent = bodySent;
    return f;
}

// Works on a copy and returns it, so calls can be nested: with(with(precheck(401), loggedOut),
// gone) sets both flags on one set of facts.
template <typename Change>
ReplyFacts with(ReplyFacts f, Change change) {
    change(f);
    return f;
}

TEST(AUSimpleReplyRules, EachReplyLeadsToItsAction) {
    struct Row {
        const char* what;
        ReplyFacts facts;
        ReplyAction want;
    };
    // Set by hand because the state alone confirms nothing: precheck(200, "COMPLETED") without
    // this flag is expected to lead to Upload, and with it to Done.
    const auto confirmed = [](ReplyFacts& f) { f.confirms = true; };
    const auto other = [](ReplyFacts& f) { f.otherContent = true; };
    const auto mayHold = [](ReplyFacts& f) { f.mayHoldBody = true; };
    const auto gone = [](ReplyFacts& f) { f.rowGone = true; };
    const auto loggedOut = [](ReplyFacts& f) { f.signInEnded = true; };
    // Both facts are needed here. The same error without `signInEnded` is the row "a cancel while
    // signed in", which leads to CheckAgain.
    const auto cancelledAfterLogout = [](ReplyFacts& f) {
        f.signInEnded = true;
        f.error = -999;
    };
    // Many rows differ from another in one fact, which pins down the fact that wins. A 401 logs
    // out even for a deleted row; with `signInEnded` it waits for sign-in instead, and with
    // `rowGone` added to that the row is forgotten. A pre-check saying INCOMPLETE leads to Upload
    // if nothing was sent, to CheckAgain with `mayHoldBody`, and to Upload again once
    // `checkedEnough` is set. An upload's 500 leads to CheckAgain after the whole body, but to
    // SendAgain when `bodySent` is false.
    const std::vector<Row> rows = {
        {"401 on either step", upload(401), ReplyAction::LogOut},
        {"401 even for a deleted row", with(precheck(401), gone), ReplyAction::LogOut},
        {"401 after a logout ended its sign-in", with(precheck(401), loggedOut), ReplyAction::WaitForSignIn},
        {"upload 401 after a logout", with(upload(401), loggedOut), ReplyAction::WaitForSignIn},
        {"challenge cancelled after a logout", with(precheck(0, "", false), cancelledAfterLogout),
         ReplyAction::WaitForSignIn},
        {"401 after a logout for a deleted row", with(with(precheck(401), loggedOut), gone), ReplyAction::Forget},
        {"a cancel while signed in", with(precheck(0, "", false), [](ReplyFacts& f) { f.error = -999; }),
         ReplyAction::CheckAgain},
        {"a deleted row", with(upload(500), gone), ReplyAction::Forget},
        {"upload refused by a full account", upload(507), ReplyAction::UploadFirst},
        {"pre-check refused by a full account", precheck(507), ReplyAction::CheckFirst},
        {"pre-check 404", precheck(404), ReplyAction::Upload},
        {"pre-check 404 for a row that may hold its body", with(precheck(404), mayHold), ReplyAction::Upload},
        {"pre-check confirms", with(precheck(200, "COMPLETED"), confirmed), ReplyAction::Done},
        {"pre-check 201 confirms", with(precheck(201, "COMPLETED"), confirmed), ReplyAction::Done},
        {"pre-check: other content there", with(precheck(200, "COMPLETED"), other), ReplyAction::Upload},
        {"pre-check: other content, body maybe there", with(with(precheck(200, "COMPLETED"), other), mayHold),
         ReplyAction::Upload},
        {"pre-check CORRUPT", precheck(200, "CORRUPT"), ReplyAction::Upload},
        {"pre-check INCOMPLETE, nothing sent before", precheck(200, "INCOMPLETE"), ReplyAction::Upload},
        {"pre-check INCOMPLETE, body maybe there", with(precheck(200, "INCOMPLETE"), mayHold), ReplyAction::CheckAgain},
        {"pre-check INCOMPLETE, body maybe there, checked through a whole back-off",
         with(with(precheck(200, "INCOMPLETE"), mayHold), [](ReplyFacts& f) { f.checkedEnough = true; }),
         ReplyAction::Upload},
        // The row's MD5 at another path confirms nothing: nothing is at the row's path.
        {"pre-check COMPLETED naming another file, nothing sent before", precheck(200, "COMPLETED"),
         ReplyAction::Upload},
        {"pre-check COMPLETED naming another file, body maybe there", with(precheck(200, "COMPLETED"), mayHold),
         ReplyAction::CheckAgain},
        {"pre-check 500 with a body", precheck(500, "INVALID REVISION INFORMATION <error/>"), ReplyAction::CheckAgain},
        {"pre-check 500 with an INCOMPLETE body", precheck(500, "INCOMPLETE"), ReplyAction::CheckAgain},
        {"pre-check 503 with a body, body maybe there", with(precheck(503, "x"), mayHold), ReplyAction::CheckAgain},
        {"pre-check 500 without a body", precheck(500, "", false), ReplyAction::CheckAgain},
        {"pre-check COMPLETED with a status of failure", with(precheck(500, "COMPLETED"), confirmed),
         ReplyAction::CheckAgain},
        {"pre-check without a reply", precheck(0, "NO DATA", false), ReplyAction::CheckAgain},
        {"pre-check 200 with an empty body", precheck(200, "", false), ReplyAction::CheckAgain},
        {"pre-check offline", with(precheck(0), [](ReplyFacts& f) { f.error = -1009; }), ReplyAction::Offline},
        {"upload confirms", with(upload(200, "COMPLETED"), confirmed), ReplyAction::Done},
        {"upload 404: device gone", upload(404), ReplyAction::RecreateDevice},
        {"upload offline", with(upload(0), [](ReplyFacts& f) { f.error = -1009; }), ReplyAction::Offline},
        {"upload CORRUPT, copy lost", with(upload(200, "CORRUPT"), [](ReplyFacts& f) { f.copyValid = false; }),
         ReplyAction::CopyAgain},
        {"upload CORRUPT, copy intact, whole body sent", upload(200, "CORRUPT"), ReplyAction::CheckAgain},
        {"upload 500 after the whole body", upload(500), ReplyAction::CheckAgain},
        {"upload 200 naming another file after the whole body", upload(200, "COMPLETED"), ReplyAction::CheckAgain},
        {"upload 200 with other content after the whole body", with(upload(200, "COMPLETED"), other),
         ReplyAction::CheckAgain},
        {"upload reply lost after the whole body", with(upload(0), [](ReplyFacts& f) { f.error = -1005; }),
         ReplyAction::CheckAgain},
        {"upload 500 before the body went out in full", upload(500, "", false), ReplyAction::SendAgain},
        {"upload cut short", with(upload(0, "", false), [](ReplyFacts& f) { f.error = -1001; }),
         ReplyAction::SendAgain},
    };
    for (const auto& row : rows) {
        // The decision comes back as a rule with its own description, printed on failure so that a
        // wrong action leads straight to the rule that matched.
        const auto& rule = decideReply(row.facts);
        // Turning one side into a std::string makes this a comparison of text, and a failure
        // prints action names.
        EXPECT_EQ(replyActionName(rule.then), std::string(replyActionName(row.want)))
            << row.what << " (by the rule \"" << rule.what << "\")";
    }
}

// No rule sends a whole body again without a pre-check having said the content is not
// there: for every reply to an upload whose body went out in full, and for every reply
// to a pre-check of a row that may hold its body (unless it is a 404, a revision of
// other content, a corrupt one or the row checked through a whole back-off), the action
// is never to upload. (A 404 or 507 to an upload refuses the body: it is sent again.)
TEST(AUSimpleReplyRules, NoRuleSendsABodyTheServiceMayHold) {
    // Ten statuses, six states and eight bit patterns make 480 combinations, each judged once as
    // an upload and once as a pre-check.
    const long statuses[] = {0, 200, 201, 400, 403, 404, 409, 500, 502, 503};
    const char* states[] = {"", "COMPLETED", "INCOMPLETE", "CORRUPT", "NO DATA", "INVALID REVISION INFORMATION x"};
    for (long status : statuses)
        for (const char* state : states)
            for (int bits = 0; bits < 8; ++bits) {
                ReplyFacts f;
                f.status = status;
                f.state = state;
                // Bit 0 is the reply body, bit 1 the confirmation and bit 2 a transport error, so
                // 5 means a body together with error -1005. A confirmation is set just for
                // COMPLETED; for other states bit 1 changes nothing.
                f.replyBody = bits & 1;
                f.confirms = (bits & 2) && std::string(state) == "COMPLETED";
                f.error = (bits & 4) ? -1005 : 0;
                const std::string where = std::to_string(status) + " " + state + " " + std::to_string(bits);

                f.upload = true;
                f.bodySent = true;
                const auto sent = decideReply(f).then;
                // A 404 can stay in this sweep: for an upload it leads to RecreateDevice, which is
                // neither of the two forbidden actions.
                EXPECT_NE(sent, ReplyAction::SendAgain) << where;
                EXPECT_NE(sent, ReplyAction::Upload) << where;

                // The same facts now serve as a pre-check, so both upload flags have to be
                // cleared; `mayHoldBody` takes over the meaning that `bodySent` had.
                f.upload = false;
                f.bodySent = false;
                f.mayHoldBody = true;
                const auto checked = decideReply(f).then;
                // CORRUPT counts just under 200 or 201; with a 500 the state proves nothing and an
                // upload stays forbidden. Other content and a finished back-off need no term here,
                // because the loop sets neither `otherContent` nor `checkedEnough`.
                const bool saysAbsent =
                    status == 404 || ((status == 200 || status == 201) && std::string(state) == "CORRUPT");
                // One-way check: where the reply says the content is absent, an upload is allowed
                // but not demanded.
                if (!saysAbsent) {
                    EXPECT_NE(checked, ReplyAction::Upload) << where;
                }
            }
}

// The service's words reach rows, alerts and the terminal: whatever its message holds,
// the reason is one line of at most 200 bytes of well-formed text, with nothing that
// moves a terminal's cursor.
TEST(AUSimpleReplyRules, TheServicesWordsAreOneBoundedLine) {
    // The message goes in unescaped, so the control bytes of the rows below reach the code under
    // test as they are.
    const auto reply = [](const std::string& message) {
        return "<?xml version=\"1.0\"?><error><message>" + message + "</message></error>";
    };
    const std::string longWords(5000, 'x');
    struct Row {
        const char* what;
        std::optional<std::string> reply;
        std::string want;
    };
    // Control characters turn into spaces and runs of spaces into one, with none left at the ends;
    // the printable rest of an escape sequence, such as "[2J", stays. The C1 literal is split
    // because \x would otherwise take the following "31" as more hex digits. The ellipsis is three
    // bytes in UTF-8, so 197 letters fill the 200. In the last row 196 + 2 would pass 197, so the
    // whole two-byte letter goes and 199 bytes remain.
    const Row rows[] = {
        {"plain words", reply("Quota exceeded"), "Quota exceeded"},
        {"no message", std::string("<error/>"), "HTTP 507"},
        {"no reply", std::nullopt, "HTTP 403"},
        {"lines and tabs", reply("  Folder\n\tlocked\r\n  "), "Folder locked"},
        {"escapes", reply("Denied\x1b[2J\x1b]0;title\x07 now"), "Denied [2J ]0;title now"},
        {"C1 controls",
         reply("a\xc2\x9b"
               "31mb"),
         "a 31mb"},
        {"ill-formed bytes", reply("caf\xc3 ok"), "caf ok"},
        {"a long message", reply(longWords), std::string(197, 'x') + "\u2026"},
        {"cut inside a letter", reply(std::string(196, 'x') + "\u00e9\u00e9y"), std::string(196, 'x') + "\u2026"},
    };
    for (const auto& r : rows) {
        // The status follows from the row's label, so renaming "no reply" would break its expected
        // "HTTP 403". The status shows up in the reason when there is no message to quote.
        const long status = std::string(r.what) == "no reply" ? 403 : 507;
        const auto reason = refusalReason(status, r.reply);
        EXPECT_EQ(reason, r.want) << r.what;
        // size() counts bytes, not letters, which is how the limit is meant.
        EXPECT_LE(reason.size(), 200u) << r.what;
    }
}

}  // namespace
