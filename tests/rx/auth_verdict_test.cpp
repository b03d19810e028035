// "SET auth": the request's parse and the verdicts, as tables of cases. The server-side
// steps around them (the password compare, the answers sent) are driven through real
// sockets in conn_process_test.cpp and admin_process_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "rx/auth_verdict.h"

namespace {

// The facts every verdict case starts from: a listener from afar, nothing set.
auth_facts_t base(auth_kind_e kind) {
    // The braces clear every flag, so a case names only the facts that differ from false.
    auth_facts_t f{};
    f.kind = kind;
    return f;
}

// allow means let in at once, and compare means that the password still has to be checked. In the
// rows below the two are never both set, and a row that compares carries BADP_PASSWORD, the
// refusal that stands unless the password matches.
struct verdict_case_t {
    const char *what;
    auth_facts_t f;
    int badp;
    bool allow, compare;
    auth_note_e note;
};

}  // namespace

TEST(RxAuthVerdict, RequestsParse) {
    auth_req_t r;
    ASSERT_TRUE(auth_parse("SET auth t=norva p=#", &r));
    EXPECT_EQ(r.kind, AUTH_LISTENER);
    EXPECT_FALSE(r.pwd) << "'#' is no password";
    EXPECT_FALSE(r.ipl);

    // Escapes are decoded once, in both fields: %20 becomes a space, %25 a percent sign and %2F a
    // slash.
    ASSERT_TRUE(auth_parse("SET auth t=admin p=se%20cr%25t ipl=x%2Fy", &r));
    EXPECT_EQ(r.kind, AUTH_ADMIN);
    // value_or turns a missing password into "?", so the check fails with a readable difference
    // instead of reading an empty optional.
    EXPECT_EQ(r.pwd.value_or("?"), "se cr%t");
    EXPECT_EQ(r.ipl.value_or("?"), "x/y");

    ASSERT_TRUE(auth_parse("SET auth t=prot", &r));
    EXPECT_EQ(r.kind, AUTH_PROTECTED);
    // An unknown type is still a well-formed request. Parsing succeeds with AUTH_NONE, and the
    // refusal is left to the steps that follow.
    ASSERT_TRUE(auth_parse("SET auth t=root p=x", &r));
    EXPECT_EQ(r.kind, AUTH_NONE);
    // The type sent has 20 characters and 16 are kept.
    ASSERT_TRUE(auth_parse("SET auth t=norvanorvanorvanorva", &r));
    EXPECT_EQ(r.type.size(), 16u) << "the type is cut, never overrun";
    EXPECT_EQ(r.kind, AUTH_NONE);

    // Without a t= field there is nothing to judge, and the parse itself fails.
    EXPECT_FALSE(auth_parse("SET auth", &r));
    EXPECT_FALSE(auth_parse("SET auth x=norva", &r));
    EXPECT_FALSE(auth_parse("", &r));
}

TEST(RxAuthVerdict, KindsFitTheirStreams) {
    // kind, receiver stream, admin stream -> fits
    const struct {
        auth_kind_e kind;
        bool rx, admin, fits;
    } rows[] = {
        {AUTH_LISTENER, true, false, true},   {AUTH_LISTENER, false, true, false},
        {AUTH_PROTECTED, true, false, true},  {AUTH_PROTECTED, false, false, false},
        {AUTH_ADMIN, true, false, true},      {AUTH_ADMIN, false, true, true},
        {AUTH_ADMIN, false, false, false},    {AUTH_NONE, true, true, false},
    };
    // The AUTH_NONE row sets both streams, so an unknown kind is turned away by its kind alone and
    // not for want of a stream.
    for (const auto &r : rows)
        EXPECT_EQ(auth_kind_fits(r.kind, r.rx, r.admin), r.fits) << r.kind << " " << r.rx << " " << r.admin;
}

TEST(RxAuthVerdict, VerdictsFollowTheSettingsAndTheClient) {
    std::vector<verdict_case_t> rows;
    // The facts are taken by value, so each row keeps a snapshot while f goes on changing. Rows
    // inherit whatever earlier lines left set, so moving or inserting one can alter the meaning of
    // those after it.
    auto add = [&](const char *what, auth_facts_t f, int badp, bool allow, bool compare, auth_note_e note) {
        rows.push_back({what, f, badp, allow, compare, note});
    };
    auth_facts_t f = base(AUTH_LISTENER);
    add("listener, no password set", f, BADP_OK, true, false, AUTH_NOTE_NO_USER_PWD);
    f.user_pwd_set = true;
    add("listener, password set, none given", f, BADP_PASSWORD, false, false, AUTH_NOTE_NONE);
    f.pwd_given = true;
    add("listener, password given", f, BADP_PASSWORD, false, true, AUTH_NOTE_NONE);
    // pwd_given is still set here: a free channel lets the listener in without looking at the
    // password.
    f.enough_free_chans = true;
    add("listener, a password-less channel free", f, BADP_OK, true, false, AUTH_NOTE_NONE);
    f.enough_free_chans = false;
    f.monitor = true;
    add("camping needs no free channel", f, BADP_OK, true, false, AUTH_NOTE_NONE);
    f.monitor = false;
    f.internal_conn = true;
    add("the server's own connection", f, BADP_OK, true, false, AUTH_NOTE_INTERNAL);
    f.internal_conn = false;
    f.is_local = f.user_auto_login = true;
    add("local with auto-login", f, BADP_OK, true, false, AUTH_NOTE_USER_AUTO_LOGIN);
    f.user_auto_login = false;
    add("local without auto-login compares", f, BADP_PASSWORD, false, true, AUTH_NOTE_NONE);
    f.is_local = false;
    // The password is set and given, yet no compare follows: an unmatched address file refuses
    // before the password is considered.
    f.restricted = true;
    add("an address file, not matched, no password-less way", f, BADP_ADMIN_IP, false, false, AUTH_NOTE_NONE);
    f.enough_free_chans = true;
    add("an address file does not bar a listener let in", f, BADP_OK, true, false, AUTH_NOTE_NONE);

    f = base(AUTH_PROTECTED);
    add("protected, no password set", f, BADP_OK, true, false, AUTH_NOTE_NO_USER_PWD);
    // The same three facts let a plain listener in above; a protected request has to pass the
    // password compare regardless.
    f.user_pwd_set = f.enough_free_chans = f.pwd_given = true;
    add("protected ignores free channels", f, BADP_PASSWORD, false, true, AUTH_NOTE_PROTECTED);

    f = base(AUTH_ADMIN);
    add("admin from afar, not allowed yet", f, BADP_ADMIN_NOT_LOCAL, false, false, AUTH_NOTE_NO_ADMIN_PWD);
    // Of the two obstacles for a distant administrator, the missing permission was reported first;
    // with that lifted, the missing password shows.
    f.allow_admin_conns = true;
    add("admin from afar, no password set", f, BADP_NO_ADMIN_PWD, false, false, AUTH_NOTE_NO_ADMIN_PWD);
    f.admin_pwd_set = true;
    add("admin from afar, no password given", f, BADP_PASSWORD, false, false, AUTH_NOTE_NONE);
    f.pwd_given = true;
    add("admin from afar, password given", f, BADP_PASSWORD, false, true, AUTH_NOTE_NONE);
    f.prior_admin = true;
    add("admin rights from before", f, BADP_OK, true, false, AUTH_NOTE_PRIOR_ADMIN);
    f.prior_admin = false;
    // Permission, a set password and a given one are all present, yet unknown locality refuses
    // without comparing.
    f.local_unknown = true;
    add("locality unknown", f, BADP_LOCAL_UNKNOWN, false, false, AUTH_NOTE_LOCAL_UNKNOWN);
    f.local_unknown = false;
    // Being local does not replace a password that has been set; that takes auto-login, tried
    // next.
    f.is_local = true;
    add("local, password set, no auto-login", f, BADP_PASSWORD, false, true, AUTH_NOTE_NONE);
    f.admin_auto_login = true;
    add("local with auto-login", f, BADP_OK, true, false, AUTH_NOTE_ADMIN_AUTO_LOGIN);
    // With no password set, a local administrator gets in even though allow_admin_conns is off as
    // well.
    f.admin_pwd_set = f.admin_auto_login = false;
    f.allow_admin_conns = false;
    add("local, no password set", f, BADP_OK, true, false, AUTH_NOTE_ADMIN_LOCAL);
    f.restricted = true;
    add("an address file bars none let in", f, BADP_OK, true, false, AUTH_NOTE_ADMIN_LOCAL);
    // The client is still local and has given a password. Setting one ends the free entry, so the
    // address file now counts and refuses before any compare.
    f.admin_pwd_set = true;
    add("an address file, not matched, with a password", f, BADP_ADMIN_IP, false, false, AUTH_NOTE_NONE);
    // A match only lifts the address refusal; the password must still be compared.
    f.ip_match = true;
    add("an address file that names the client", f, BADP_PASSWORD, false, true, AUTH_NOTE_NONE);

    // An unknown kind falls under the administrator's refusals, even with nothing else set.
    add("an unknown kind is never let in", base(AUTH_NONE), BADP_NO_ADMIN_PWD, false, false, AUTH_NOTE_NO_ADMIN_PWD);

    for (const verdict_case_t &r : rows) {
        auth_verdict_t v = auth_verdict(r.f);
        EXPECT_EQ(v.badp, r.badp) << r.what;
        EXPECT_EQ(v.allow, r.allow) << r.what;
        EXPECT_EQ(v.compare, r.compare) << r.what;
        EXPECT_EQ(v.note, r.note) << r.what;
    }
}

TEST(RxAuthVerdict, BusyAdministratorsAndDuplicateAddresses) {
    auth_busy_facts_t admin{};
    // admin and dup each hold just the facts that lead to a refusal. Most rows below change one of
    // them and expect the refusal to vanish, which shows that each fact is needed.
    admin.admin_req = admin.other_admin = true;
    auth_busy_facts_t dup{};
    dup.no_dup_ip = dup.pwd_less_listener = dup.snd_or_wf = dup.dup_ip = true;
    const struct {
        const char *what;
        int badp;
        auth_busy_facts_t f;
        int want;
    } rows[] = {
        {"another administrator", BADP_OK, admin, BADP_ADMIN_BUSY},
        {"a refusal stays one", BADP_PASSWORD, admin, BADP_PASSWORD},
        {"already a listener", BADP_OK, [&] { auto f = admin; f.already_listener = true; return f; }(), BADP_OK},
        {"no other administrator", BADP_OK, [&] { auto f = admin; f.other_admin = false; return f; }(), BADP_OK},
        {"same address, other channel", BADP_OK, dup, BADP_DUP_IP},
        {"the setting off", BADP_OK, [&] { auto f = dup; f.no_dup_ip = false; return f; }(), BADP_OK},
        {"exempt", BADP_OK, [&] { auto f = dup; f.exempt = true; return f; }(), BADP_OK},
        {"let in by password", BADP_OK, [&] { auto f = dup; f.pwd_less_listener = false; return f; }(), BADP_OK},
        {"an extension stream", BADP_OK, [&] { auto f = dup; f.snd_or_wf = false; return f; }(), BADP_OK},
        {"no other use of the address", BADP_OK, [&] { auto f = dup; f.dup_ip = false; return f; }(), BADP_OK},
    };
    for (const auto &r : rows) EXPECT_EQ(auth_busy_verdict(r.badp, r.f), r.want) << r.what;
}
