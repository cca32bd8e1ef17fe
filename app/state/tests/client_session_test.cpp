// The client session against the test server over real HTTP and WebSocket on loopback.
#include "client_fixture.h"

namespace pelk::testing {
namespace {

using testserver::Accounts;

// Adds what the tests with two saved accounts share. Both accounts must already be seeded with the
// password "pw", which the helper uses for each sign-in.
class ClientSessionTest : public ClientFixture {
 protected:
  // Signs `first` in, keeps that account in the book and signs `second` in: the saved session
  // of each (called under ASSERT_NO_FATAL_FAILURE).
  void signInBoth(Profile& p, const QString& first, const QString& second, SavedSession& firstSaved,
                  SavedSession& secondSaved) {
    // A fatal failure inside signIn returns only from signIn, so this helper would carry on.
    // Callers therefore need ASSERT_NO_FATAL_FAILURE around the whole helper to stop the test.
    signIn(p, first, QStringLiteral("pw"));
    // This has to come between the two sign-ins: it leaves the client signed out but keeps the
    // first account in the list, which is why two entries are expected below.
    runTask(p->addAccount());
    signIn(p, second, QStringLiteral("pw"));
    const auto saved = runTask(p->accounts().list());
    ASSERT_EQ(saved.size(), 2);
    // The order of the list is not relied on. If `second` comes first, inOrder is false, and index
    // 1 goes to firstSaved and index 0 to secondSaved.
    const bool inOrder = saved[0].username == first;
    firstSaved = saved[inOrder ? 0 : 1];
    secondSaved = saved[inOrder ? 1 : 0];
  }
};

// The status alone is not enough, because tests read engine()->deviceId() right after waiting for
// this, and that needs the end-to-end engine to be running.
bool loggedIn(Profile& p) { return p->status() == AuthStatus::loggedIn && p->e2e().ready(); }

// One long scenario in which each stage uses the state left by the one before, so the stages
// cannot be reordered. Accounts are made through registerAccount here, not seeded, which also
// covers the derivation settings that the client picks itself.
TEST_F(ClientSessionTest, RegisterSignInWithCodeRestoreSwitchAndLogOut) {
  Profile& a = profile();
  Profile& b = profile();
  // The stray spaces and the leading @ are deliberate: the server must end up with "alice" and
  // "Алиса", so the client or the server has to clean both names.
  runTask(a->registerAccount(address(), QStringLiteral(" @alice "), QStringLiteral(" Алиса "), QStringLiteral("pw-a")));
  runTask(b->registerAccount(address(), QStringLiteral("bob"), QStringLiteral("Боб"), QStringLiteral("pw-b")));
  ASSERT_TRUE(waitUntil([&] { return loggedIn(a) && loggedIn(b); }));
  const qint64 alice = a->ownId();
  const qint64 bob = b->ownId();
  EXPECT_EQ(accounts().users.at(alice).username, QStringLiteral("alice"));
  EXPECT_EQ(accounts().users.at(alice).displayName, QStringLiteral("Алиса"));
  // Registration uses its own iteration count, not the cheap one that seeded accounts get.
  EXPECT_EQ(accounts().users.at(alice).iterations, PelkClient::kRegisterIterations);
  EXPECT_EQ(accounts().users.at(alice).salt.size(), 16);
  EXPECT_EQ(accounts().devices.begin()->second.platform, QStringLiteral("linux"));

  // Each publishes its keys; alice fetches bob's bundle through a signal in a shared chat.
  accounts().chats[7] = {alice, bob};
  // Filled through a connection to b's present client object. The connection ends when b.restart()
  // destroys that client, so only signals from before the restart are recorded.
  std::vector<PeerSignal> got;
  QObject::connect(b.client.get(), &PelkClient::signalReceived, [&](const PeerSignal& s) { got.push_back(s); });
  // The count of two covers alice's and bob's channels, so neither side is still connecting when
  // the signal goes out.
  ASSERT_TRUE(waitUntil([&] { return server.authedChannelCount() == 2; }));
  EXPECT_TRUE(runTask(a->sendSignal(7, bob, Json{{"k", "ping"}, {"n", 1}})));
  ASSERT_TRUE(waitUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0].peer, alice);
  EXPECT_EQ(got[0].kind(), QStringLiteral("ping"));
  // The signal names the sending device as well as the user, and it must be the device of alice's
  // own engine.
  EXPECT_EQ(got[0].device, a->e2e().engine()->deviceId());

  // A second installation signs in as alice with the e-mail code and opens the same vault.
  accounts().users.at(alice).loginCodes = true;
  // A new profile has its own preference file and its own secure storage, so nothing kept by the
  // first installation can help this sign-in.
  Profile& c = profile();
  // The signIn helper cannot be used here: it asserts that login returns no pending code, while
  // this login must stop at one.
  const auto pending = runTask(c->login(address(), QStringLiteral("alice"), QStringLiteral("pw-a")));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(c->status(), AuthStatus::starting);
  EXPECT_TRUE(runTask(c->accounts().list()).isEmpty());
  EXPECT_EQ(c->pendingCode()->challengeId, pending->challengeId);
  // A wrong code throws but must not use up the challenge. The pending code stays, and the correct
  // code is then accepted without a new login.
  EXPECT_THROW(runTask(c->confirmLoginCode(QStringLiteral("000000"))), ApiError);
  ASSERT_TRUE(c->pendingCode().has_value());
  runTask(c->confirmLoginCode(accounts().lastCode));
  ASSERT_TRUE(waitUntil([&] { return loggedIn(c); }));
  EXPECT_FALSE(c->pendingCode().has_value());
  // Equal identities show that both installations opened the same vault, while the device ids must
  // differ because each installation is a device of its own.
  EXPECT_EQ(c->vault().account().identity(), a->vault().account().identity());
  EXPECT_NE(c->e2e().engine()->deviceId(), a->e2e().engine()->deviceId());

  // Restart: both restore their sessions and keep their devices.
  const qint64 deviceA = a->e2e().engine()->deviceId();
  // Both ids are read before restart(), which destroys the clients and the engines with them. The
  // preferences and secure storage survive in the Profile, and restore() works from those.
  const qint64 deviceB = b->e2e().engine()->deviceId();
  a.restart();
  b.restart();
  EXPECT_EQ(a->status(), AuthStatus::starting);
  runTask(a->restore());
  runTask(b->restore());
  ASSERT_TRUE(waitUntil([&] { return loggedIn(a) && loggedIn(b); }));
  EXPECT_EQ(a->e2e().engine()->deviceId(), deviceA);
  EXPECT_EQ(b->e2e().engine()->deviceId(), deviceB);
  EXPECT_EQ(a->me()->user.displayName, QStringLiteral("Алиса"));

  // Add bob on alice's installation, then switch between the two saved accounts.
  runTask(a->addAccount());
  // Adding an account signs out of the current one without forgetting it, so the sign-in as bob
  // brings the list to two entries.
  EXPECT_EQ(a->status(), AuthStatus::loggedOut);
  EXPECT_FALSE(a->me().has_value());
  signIn(a, QStringLiteral("bob"), QStringLiteral("pw-b"));
  const auto saved = runTask(a->accounts().list());
  ASSERT_EQ(saved.size(), 2);
  // Index 0 is expected to be alice, the account saved first. The check of ownId() below would
  // fail for any other order.
  runTask(a->switchAccount(saved[0]));
  ASSERT_TRUE(waitUntil([&] { return loggedIn(a); }));
  EXPECT_EQ(a->ownId(), alice);
  // Coming back to an account must reuse the device it already has on this installation instead of
  // creating another.
  EXPECT_EQ(a->e2e().engine()->deviceId(), deviceA);
  EXPECT_EQ(runTask(a->sessions().load())->userId, alice);

  // Logging out with two saved accounts goes straight to the other one.
  std::vector<AuthStatus> seen;
  // Records the status at every change, because a brief loggedOut between the two accounts would
  // not show in the final state. The count is taken before the second logout, which does end in
  // loggedOut.
  QObject::connect(a.client.get(), &PelkClient::changed, [&] { seen.push_back(a->status()); });
  runTask(a->logout());
  EXPECT_EQ(a->ownId(), bob);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), AuthStatus::loggedOut), 0);
  EXPECT_EQ(runTask(a->accounts().list()).size(), 1);
  // With no other account to go to, this logout must empty both the list and the saved session.
  runTask(a->logout());
  EXPECT_EQ(a->status(), AuthStatus::loggedOut);
  EXPECT_TRUE(runTask(a->accounts().list()).isEmpty());
  EXPECT_FALSE(runTask(a->sessions().load()).has_value());
}

TEST_F(ClientSessionTest, SignalsThatDoNotOpenAreDroppedAndLaterOnesKeepTheirOrder) {
  const qint64 ann = seedUser(QStringLiteral("ann"), QStringLiteral("pw"));
  const qint64 ben = seedUser(QStringLiteral("ben"), QStringLiteral("pw"));
  // This account is seeded but never signed in, so no installation has made a device for it.
  const qint64 nobody = seedUser(QStringLiteral("nobody"), QStringLiteral("pw"));
  Profile& a = profile();
  Profile& b = profile();
  signIn(a, QStringLiteral("ann"), QStringLiteral("pw"));
  signIn(b, QStringLiteral("ben"), QStringLiteral("pw"));
  ASSERT_TRUE(waitUntil([&] { return server.authedChannelCount() == 2; }));
  accounts().chats[31] = {ann, ben};
  accounts().chats[32] = {ann, nobody};
  std::vector<PeerSignal> got;
  QObject::connect(b.client.get(), &PelkClient::signalReceived, [&](const PeerSignal& s) { got.push_back(s); });

  // A peer without devices: nothing to send to.
  const int framesBefore = int(server.framesReceived().size());
  EXPECT_FALSE(runTask(a->sendSignal(32, nobody, Json{{"k", "ping"}})));
  // Gives a wrongly sent frame time to reach the server. Only frames after framesBefore are
  // searched, so earlier traffic does not count.
  spin(50);
  const auto& frames = server.framesReceived();
  EXPECT_TRUE(std::none_of(frames.begin() + framesBefore, frames.end(),
                           [](const Json& f) { return f.value("t", std::string()) == "signal"; }));

  // Garbage from ann's device, then two real signals: the garbage is dropped, the rest
  // arrive in order.
  const qint64 annDevice = a->e2e().engine()->deviceId();
  // The envelope is plausible, with a shared chat and ann's real device id, so the fault lies in
  // the payload: 80 random bytes in Base64.
  server.sendFrame(Json{{"t", "signal"}, {"chatId", 31}, {"from", ann}, {"fromDevice", annDevice},
                        {"payload", ss(QString::fromLatin1(randomBytes(80).toBase64()))}},
                   ben);
  EXPECT_TRUE(runTask(a->sendSignal(31, ben, Json{{"k", "ping"}, {"n", 1}})));
  EXPECT_TRUE(runTask(a->sendSignal(31, ben, Json{{"k", "ping"}, {"n", 2}})));
  ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
  // The default of 0 matches neither expected number, so a payload without "n" fails here as well
  // as one in the wrong order.
  EXPECT_EQ(got[0].payload.value("n", 0), 1);
  EXPECT_EQ(got[1].payload.value("n", 0), 2);
  // The wait above ends as soon as two signals are in. This pause lets a late third one, such as
  // the garbage, show itself.
  spin(50);
  EXPECT_EQ(got.size(), 2u);
}

// Provokes a 401 while an account operation runs, as a hook run before the change would.
QCoro::Task<void> unauthorizedNow(PelkClient* client, testserver::TestServer* server) {
  // The client must be signed in, since the token is dereferenced. Revoking it makes the following
  // request fail, and the ApiError is swallowed so that the account operation awaiting this hook
  // can continue.
  server->revokeToken(*client->api().token());
  try {
    auto request = client->updateProfile(QStringLiteral("x"), QString());
    co_await std::move(request);
  } catch (const ApiError&) {
  }
}

TEST_F(ClientSessionTest, UnauthorizedDuringASwitchStartsNoSecondLogout) {
  const qint64 kira = seedUser(QStringLiteral("kira"), QStringLiteral("pw"));
  seedUser(QStringLiteral("lev"), QStringLiteral("pw"));
  Profile& p = profile();
  SavedSession kiraSession, levSession;
  ASSERT_NO_FATAL_FAILURE(signInBoth(p, QStringLiteral("kira"), QStringLiteral("lev"), kiraSession, levSession));

  // Switching to the account already current does nothing.
  const int requests = int(server.requests().size());
  // An unchanged generation and request count together show that the switch neither reset the
  // client nor contacted the server.
  const qint64 generation = p->generation();
  runTask(p->switchAccount(levSession));
  EXPECT_EQ(p->generation(), generation);
  EXPECT_EQ(int(server.requests().size()), requests);

  // Lev's token dies while the switch leaves his account: the switch still ends in kira's.
  PelkClient* client = p.client.get();
  // The client calls this hook in the course of the switch, so the 401 arrives while an account
  // operation is already under way.
  p->onReset = [client, this] { return unauthorizedNow(client, &server); };
  runTask(p->switchAccount(kiraSession));
  // Cleared straight after the switch, because another reset with the hook in place would revoke
  // whichever token is then current, here kira's.
  p->onReset = nullptr;
  // Exactly one PATCH proves that the hook ran. Without this check the test could pass with no 401
  // having happened.
  EXPECT_EQ(requestCount("PATCH", QStringLiteral("/api/me")), 1);
  // A second logout would run in the background, so it gets time to do its damage before the state
  // is checked.
  spin(100);
  EXPECT_EQ(p->status(), AuthStatus::loggedIn);
  EXPECT_EQ(p->ownId(), kira);
  EXPECT_EQ(p->accountBusy(), 0);
  EXPECT_EQ(runTask(p->sessions().load())->userId, kira);
  EXPECT_EQ(runTask(p->accounts().list()).size(), 2);
  ASSERT_TRUE(waitUntil([&] { return p->e2e().ready(); }));
}

TEST_F(ClientSessionTest, UnauthorizedRules) {
  seedUser(QStringLiteral("carol"), QStringLiteral("pw"));
  struct Case {
    const char* name;
    std::function<void(ClientSessionTest&, Profile&)> act;
    bool accountKept;
  };
  // All three cases must end signed out with no saved session. They differ in whether the account
  // stays in the list: a token refused during a session keeps it, one refused in the first load
  // after a restore removes it.
  const std::vector<Case> cases = {
      {"401 during a session",
       [](ClientSessionTest& t, Profile& p) {
         t.server.revokeToken(*p->api().token());
         EXPECT_THROW(runTask(p->updateProfile(QStringLiteral("x"), QString())), ApiError);
       },
       true},
      {"realtime close 4401",
       [](ClientSessionTest& t, Profile& p) {
         t.server.revokeToken(*p->api().token());
         // No request is made here: the close code of the realtime channel alone has to lead to
         // the sign-out.
         t.server.dropChannels(4401);
       },
       true},
      {"401 in the first load after restore",
       [](ClientSessionTest& t, Profile& p) {
         t.server.revokeToken(*p->api().token());
         // The token is already dead when the new client starts, so restore() finds a saved
         // session that the server refuses.
         p.restart();
         runTask(p->restore());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile& p = profile();
    signIn(p, QStringLiteral("carol"), QStringLiteral("pw"));
    c.act(*this, p);
    // The status may change before the account operation has finished, and the checks below read
    // what it leaves in storage, so both conditions are awaited.
    ASSERT_TRUE(waitUntil([&] { return p->status() == AuthStatus::loggedOut && p->accountBusy() == 0; }));
    EXPECT_FALSE(p->me().has_value());
    EXPECT_FALSE(runTask(p->sessions().load()).has_value());
    EXPECT_EQ(runTask(p->accounts().list()).size(), c.accountKept ? 1 : 0);
  }
}

// A saved account whose token died is tried before it shows: a switch to it, from the
// settings or after a sign-out, never brings up its profile; it is forgotten and the program
// signs out.
TEST_F(ClientSessionTest, ASwitchToAnAccountWithADeadTokenNeverShowsIt) {
  const qint64 mila = seedUser(QStringLiteral("mila"), QStringLiteral("pw"));
  seedUser(QStringLiteral("nina"), QStringLiteral("pw"));
  struct Case {
    const char* what;
    std::function<QCoro::Task<void>(Profile&, const SavedSession& dead)> act;
    qsizetype accountsLeft;
  };
  // The counts left follow from who is removed. Signing out removes nina, and mila is forgotten
  // when her token fails, leaving 0. A switch forgets only mila, leaving nina's entry, so 1.
  const Case cases[] = {
      {"sign-out with another saved account", [](Profile& p, const SavedSession&) { return p->logout(); }, 0},
      {"switch from the settings", [](Profile& p, const SavedSession& dead) { return p->switchAccount(dead); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Profile& p = profile();
    SavedSession dead, nina;
    ASSERT_NO_FATAL_FAILURE(signInBoth(p, QStringLiteral("mila"), QStringLiteral("nina"), dead, nina));
    // Only the saved token of the account not in use is revoked. Nina's session stays valid, so
    // the client learns of it only when it tries mila's token.
    server.revokeToken(dead.token);

    std::vector<qint64> shown;
    // The connection is kept so it can be cut below: `shown` belongs to this pass of the loop,
    // while the profile and its client live until TearDown.
    const auto watching =
        QObject::connect(p.client.get(), &PelkClient::changed, [&] { shown.push_back(p->ownId()); });
    runTask(c.act(p, dead));
    QObject::disconnect(watching);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), mila), 0);
    EXPECT_EQ(p->status(), AuthStatus::loggedOut);
    EXPECT_EQ(p->accountBusy(), 0);
    EXPECT_FALSE(runTask(p->sessions().load()).has_value());
    const auto left = runTask(p->accounts().list());
    EXPECT_EQ(left.size(), c.accountsLeft);
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const SavedSession& a) { return a.userId == mila; }));
  }
}

TEST_F(ClientSessionTest, SwitchDuringStalledLoadKeepsNothingOfTheOldAccount) {
  const qint64 dora = seedUser(QStringLiteral("dora"), QStringLiteral("pw"));
  const qint64 emil = seedUser(QStringLiteral("emil"), QStringLiteral("pw"));
  Profile& p = profile();
  SavedSession doraSession, emilSession;
  ASSERT_NO_FATAL_FAILURE(signInBoth(p, QStringLiteral("dora"), QStringLiteral("emil"), doraSession, emilSession));

  // Switching to dora stalls in her load; a switch back to emil happens meanwhile.
  server.setStalled(true);
  // Started with launch because runTask would wait for a switch that cannot finish while the
  // server is stalled.
  auto first = launch(p->switchAccount(doraSession));
  // Her token is tried first: nothing of hers shows until it is answered.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  EXPECT_EQ(p->ownId(), 0);
  // These two calls must stay together. If the event loop ran between them, her load could be
  // answered before the server stalls again.
  server.setStalled(false);  // answers the try
  server.setStalled(true);   // and holds her load
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() >= 2; }));
  EXPECT_EQ(p->ownId(), dora);  // the provisional profile
  auto second = launch(p->switchAccount(emilSession));
  // Lets the second switch get under way while the first is still held, so that the answers
  // released next arrive for an account already being left.
  spin(50);
  server.setStalled(false);
  ASSERT_TRUE(waitUntil([&] { return first->done && second->done && loggedIn(p); }));
  // Only the second switch must end without an error. The first was overtaken, and just its
  // finishing is required.
  EXPECT_FALSE(second->error);

  EXPECT_EQ(p->ownId(), emil);
  EXPECT_EQ(p->me()->user.username, QStringLiteral("emil"));
  // The vault key, identity, user cache, saved session and token are checked one by one, since a
  // late answer for dora could have been written into any of them separately.
  EXPECT_EQ(p->vault().key(), emilSession.vaultKey);
  EXPECT_EQ(p->vault().account().identity().publicIdentity().base64String(), accounts().users.at(emil).identity);
  EXPECT_FALSE(p->users().publicCached(dora).has_value());
  EXPECT_EQ(runTask(p->sessions().load())->userId, emil);
  EXPECT_EQ(p->api().token(), emilSession.token);
}

// A server that never answers the token try holds a switch only for the try's few seconds
// (on the test's clock): the account shows, provisional, and its first load goes on. A 401
// of that load then signs it out and forgets it.
class SwitchTokenTryTest : public ClientSessionTest {
 protected:
  FakeClock clock{QDateTime::currentMSecsSinceEpoch()};
  // Optional, so that a test can put the fake clock in place for only part of its run. It is
  // declared after `clock` and so destroyed before it, which keeps the installed clock from
  // outliving its object.
  std::optional<ScopedClock> frozen;
};

TEST_F(SwitchTokenTryTest, ASilentServerHoldsTheSwitchOnlyForTheTry) {
  const qint64 olga = seedUser(QStringLiteral("olga"), QStringLiteral("pw"));
  seedUser(QStringLiteral("petr"), QStringLiteral("pw"));
  struct Case {
    const char* what;
    bool tokenDies;  // the first load, once answered, answers 401
  };
  for (const Case& c : {Case{"a live token", false}, Case{"a dead token", true}}) {
    SCOPED_TRACE(c.what);
    frozen.reset();
    Profile& p = profile();
    SavedSession olgaSession, petrSession;
    ASSERT_NO_FATAL_FAILURE(signInBoth(p, QStringLiteral("olga"), QStringLiteral("petr"), olgaSession, petrSession));

    // The sign-ins ran on the system's clock while this one stood still. If they took 800 ms, it
    // is moved on by 800 ms, so that installing it does not turn the time back.
    clock.advance(QDateTime::currentMSecsSinceEpoch() - clock.nowMs());
    frozen.emplace(clock);
    server.setStalled(true);
    auto switching = launch(p->switchAccount(olgaSession));
    // The try must have reached the server before the clock is moved, or the advance could pass
    // before its time limit starts to count.
    ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
    EXPECT_EQ(p->ownId(), 0);
    // The limit is checked to the millisecond: at kTokenTryMs - 1 nothing may show, and one more
    // millisecond must bring the account up. The real pause in between gives an early timer the
    // chance to fire.
    clock.advance(PelkClient::kTokenTryMs - 1);
    spin(20);
    EXPECT_EQ(p->ownId(), 0) << "shown before the try's time ran out";
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return p->status() == AuthStatus::loggedIn && p->ownId() == olga; }));
    EXPECT_EQ(p->me()->user.username, QStringLiteral("olga"));  // the provisional profile
    EXPECT_FALSE(switching->done);                              // its first load waits on the server
    frozen.reset();  // the rest runs on the system's clock
    // Revoked while the load is still held, so that the request already waiting is the one
    // answered with 401.
    if (c.tokenDies) server.revokeToken(olgaSession.token);
    server.setStalled(false);
    ASSERT_TRUE(waitUntil([&] { return switching->done; }));
    EXPECT_FALSE(switching->error);
    EXPECT_EQ(p->accountBusy(), 0);
    if (c.tokenDies) {
      // Checked without waiting, so the sign-out has to be complete by the time the switch reports
      // that it is done.
      EXPECT_EQ(p->status(), AuthStatus::loggedOut);
      const auto left = runTask(p->accounts().list());
      EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const SavedSession& a) { return a.userId == olga; }));
    } else {
      ASSERT_TRUE(waitUntil([&] { return loggedIn(p); }));
      EXPECT_EQ(p->ownId(), olga);
    }
  }
}

TEST_F(ClientSessionTest, LoginRefusesUnsafePasswordDerivation) {
  const qint64 id = seedUser(QStringLiteral("fred"), QStringLiteral("pw"));
  struct Case {
    const char* name;
    QString kdf;
    qint64 iterations;
    qsizetype saltBytes;
  };
  // Each case breaks one rule and keeps the other values acceptable, so a refusal points to that
  // rule. kCheapIterations equals kMinIterations, the lowest accepted count, and the third case is
  // one below it.
  const std::vector<Case> cases = {
      {"other kind", QStringLiteral("scrypt"), kCheapIterations, 16},
      {"one iteration", QString::fromLatin1(PelkClient::kKdfName), 1, 16},
      {"just below the floor", QString::fromLatin1(PelkClient::kKdfName), PelkClient::kMinIterations - 1, 16},
      {"huge count", QString::fromLatin1(PelkClient::kKdfName), PelkClient::kMaxIterations + 1, 16},
      {"short salt", QString::fromLatin1(PelkClient::kKdfName), kCheapIterations, 8},
  };
  Profile& p = profile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the server's own record, which the next prelogin reports. All three values are set
    // on every pass, so nothing carries over from the previous case.
    Accounts::User& u = accounts().users.at(id);
    u.kdf = c.kdf;
    u.iterations = c.iterations;
    u.salt = randomBytes(c.saltBytes);
    const int before = int(server.requests().size());
    try {
      runTask(p->login(address(), QStringLiteral("fred"), QStringLiteral("pw")));
      ADD_FAILURE() << "login went on";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Сервер предложил небезопасные параметры входа — вход отменён"));
    }
    // One request more than before means that login stopped after reading the parameters, and
    // nothing derived from the password was sent.
    ASSERT_EQ(server.requests().size(), before + 1);  // the prelogin only
    // This client was never restored or signed in, so a refused login must leave it in its first
    // state and not in loggedOut.
    EXPECT_EQ(p->status(), AuthStatus::starting);
  }
}

TEST_F(ClientSessionTest, ProfileOperationsAndServerMemory) {
  seedUser(QStringLiteral("gala"), QStringLiteral("pw"));
  Profile& p = profile();
  // Without an account the call must fail as a StateError, not as the ApiError that a refusal by
  // the server gives.
  EXPECT_THROW(runTask(p->updateProfile(QStringLiteral("x"), QString())), StateError);
  signIn(p, QStringLiteral("gala"), QStringLiteral("pw"));
  runTask(p->updateProfile(QStringLiteral("Гала"), QStringLiteral("о себе")));
  EXPECT_EQ(p->me()->user.displayName, QStringLiteral("Гала"));
  runTask(p->setPictures(Json{{"avatar", "av1"}}));
  EXPECT_EQ(p->me()->user.avatar, QStringLiteral("av1"));
  // The own profile is held both in me() and in the cache of users, and a change of picture has to
  // reach both.
  EXPECT_EQ(p->users().publicCached(p->ownId())->avatar, QStringLiteral("av1"));

  // Another server while signed in only becomes pending, and the next added account uses it.
  runTask(p->rememberServer(QStringLiteral(" example.org/ ")));
  EXPECT_EQ(p->server(), address());
  EXPECT_EQ(p->pendingServer(), QStringLiteral("https://example.org"));
  // Adding an account is the point at which the pending server becomes the current one and the
  // pending value is cleared.
  runTask(p->addAccount());
  EXPECT_EQ(p->server(), QStringLiteral("https://example.org"));
  EXPECT_FALSE(p->pendingServer().has_value());

  // The stored text must match exactly: "Dark" with a capital is not "dark" and falls back to the
  // system theme.
  for (const auto& [stored, mode] : std::vector<std::pair<QString, ThemeMode>>{
           {QStringLiteral("light"), ThemeMode::light},
           {QStringLiteral("dark"), ThemeMode::dark},
           {QStringLiteral("Dark"), ThemeMode::system}}) {
    runTask(p->prefs().setThemeMode(stored));
    EXPECT_EQ(p->themeMode(), mode);
  }
}

}  // namespace
}  // namespace pelk::testing
