/*
 * Exercises StorageService over real gRPC calls and then checks both the replies and what the
 * ImageStore behind it holds. The usual path is CreateBackup, which lists volumes and gets a type
 * for each, then Stamp, which records the volume's new stamp, then SendAll with the requests built
 * by Pack, and Finalize; RunBackup covers that path for one volume. A stamp counts for later
 * backups once its backup is finalised, so the order of backups inside a test decides the types it
 * expects. Faults and odd replies come from the knobs, which stay in force until they are changed
 * again.
 */
#include "testing/backupservice/storage_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/grpc_status.h"
#include "pkg/datatransport/status_codes.h"
#include "testing/backupservice/storage_test_util.h"

namespace testing_backupservice {
namespace {

namespace fs = std::filesystem;

// The type decision rests on whether two stamps are equal, so the tests need no more than two
// distinct values to stand for an unchanged and a changed volume.
constexpr char kStampA[] = "11111111-1111-4111-8111-111111111111";
constexpr char kStampB[] = "22222222-2222-4222-8222-222222222222";

class StorageServiceTest : public StorageFixture {
 protected:
  void SetUp() override { StartStorage(); }

  // ASSERT macros need a function that returns void, so a failed export is recorded with EXPECT
  // and an empty manifest is returned. The caller then goes on to its own comparison.
  std::vector<ManifestEntry> Manifest(const std::string& backup) {
    auto m = storage_->store().ExportManifest(backup, kGuid);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? *m : std::vector<ManifestEntry>{};
  }
};

// What CreateBackup decides for a volume, from the stamps this service accepted and the knobs.
TEST_F(StorageServiceTest, DecidesBackupTypes) {
  // b0 is finalised with stamp A for vol-1, so A is the accepted stamp from then on.
  ASSERT_NO_FATAL_FAILURE(RunBackup("b0", std::string(dt::kNoTreeStamp), kStampA,
                                    {{.file = MakeFile(".", dt::DIRECTORY, 0)}}, dt::FULL));
  // An empty `knobs` function means that the case runs with default knobs; the loop tests for it
  // before calling it and again when it picks the checks for the second volume.
  struct Case {
    std::string name;
    std::string stamp;
    std::function<void(StorageKnobs&)> knobs;
    dt::BackupType want;
  };
  // The stamps are measured against A, accepted from b0: A equals it and gives INCREMENTAL, while
  // B and the no-tree stamp differ and give FULL. The forced cases send A as well, so a result
  // other than INCREMENTAL can come only from the knob.
  const Case cases[] = {
      {"equal stamp", kStampA, {}, dt::INCREMENTAL},
      {"changed stamp", kStampB, {}, dt::FULL},
      {"no stamp", std::string(dt::kNoTreeStamp), {}, dt::FULL},
      {"forced time-incremental", kStampA,
       [](StorageKnobs& k) { k.forced_types["*"] = dt::TIME_INCREMENTAL; }, dt::TIME_INCREMENTAL},
      {"forced ignore for the volume", kStampA,
       [](StorageKnobs& k) { k.forced_types[kGuid] = dt::IGNORE; }, dt::IGNORE},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Knobs persist between calls, so they are put back to their defaults first; otherwise the "*"
    // entry of one case would still be there in the next.
    storage_->UpdateKnobs([&](StorageKnobs& k) {
      k = StorageKnobs();
      if (c.knobs) c.knobs(k);
    });
    // A fresh backup each time has no stamp of its own, and none of these is finalised, so the
    // comparison falls back to b0's stamp A in every round.
    const std::string backup = "b" + std::to_string(++n);
    auto reply = CreateBackup(backup, {{kGuid, c.stamp}, {"vol-new", std::string(kStampA)}});
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->volume_backup_types().map().at(kGuid), c.want);
    EXPECT_EQ(reply->volume_backup_types().map().size(), 2u);
    // A volume this service never saw starts with a full backup, whatever its stamp.
    if (c.knobs == nullptr) {
      // The "*" entry forces the type of this volume too, so FULL is expected here only when no
      // knob is in play.
      EXPECT_EQ(reply->volume_backup_types().map().at("vol-new"), dt::FULL);
    }
    // The previous start time does not depend on the type decided: b0 is a finalised backup of the
    // volume, so the time is there for a FULL decision as well.
    ASSERT_TRUE(reply->has_previous_start_time());
    ASSERT_EQ(reply->capabilities_size(), 1);
    EXPECT_EQ(reply->capabilities(0), common::CAP_CHANGES_AND_ERRORS);
  }

  // A resumed backup whose volume was stamped goes on incrementally with that stamp.
  storage_->UpdateKnobs([](StorageKnobs& k) { k = StorageKnobs(); });
  // The first call compares B with the accepted A. Stamp then records B in the backup itself, and
  // the backup's own stamp goes before the one of the latest finalised backup, so the second call
  // compares B with B. Without the Stamp call it would be compared with A and be FULL again.
  ASSERT_TRUE(CreateBackup("resumed", {{kGuid, kStampB}}).ok());
  ASSERT_TRUE(Stamp("resumed", kGuid, kStampB).ok());
  auto resumed = CreateBackup("resumed", {{kGuid, kStampB}});
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->volume_backup_types().map().at(kGuid), dt::INCREMENTAL);

  // The map left out, or sent empty.
  storage_->UpdateKnobs([](StorageKnobs& k) { k.type_map = StorageKnobs::TypeMap::kAbsent; });
  // An unset message field and a set one with an empty map are different on the wire, and a client
  // may treat them differently. That is why one check is on has_volume_backup_types() and the
  // other on both presence and content.
  auto absent = CreateBackup("b-absent", {{kGuid, kStampA}});
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_volume_backup_types());
  storage_->UpdateKnobs([](StorageKnobs& k) { k.type_map = StorageKnobs::TypeMap::kEmpty; });
  auto empty = CreateBackup("b-empty", {{kGuid, kStampA}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->has_volume_backup_types());
  EXPECT_TRUE(empty->volume_backup_types().map().empty());

  // The previous start time: b0's start, or what the knob says.
  storage_->UpdateKnobs([](StorageKnobs& k) {
    k = StorageKnobs();
    // The odd 5 nanoseconds show that the part below a second survives the conversion into the
    // reply's seconds and nanos.
    k.previous_start_time = base::Time::Unix(1600000000, 5);
  });
  auto forced_time = CreateBackup("b-time", {{kGuid, kStampA}});
  ASSERT_TRUE(forced_time.ok());
  EXPECT_EQ(forced_time->previous_start_time().seconds(), 1600000000);
  EXPECT_EQ(forced_time->previous_start_time().nanos(), 5);
}

TEST_F(StorageServiceTest, EveryCallChecksTheStorageToken) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}}).ok());
  dt::FinalizeBackupRequest req;
  req.set_backup_uuid("b1");
  dt::FinalizeBackupReply reply;
  // A ClientContext serves one call only, so each probe passes a new one. The request stays the
  // same and names b1, so the token alone makes the difference between the probes.
  auto call = [&](grpc::ClientContext* ctx) {
    return stub_->FinalizeBackup(ctx, req, &reply).error_code();
  };

  grpc::ClientContext none;
  EXPECT_EQ(call(&none), grpc::StatusCode::UNAUTHENTICATED);
  grpc::ClientContext forged;
  forged.AddMetadata("storage-token", "not.a.token");
  EXPECT_EQ(call(&forged), grpc::StatusCode::UNAUTHENTICATED);
  // This token is well formed, unexpired and names the right asset and backup, but another issuer
  // minted it. It must therefore fail on its signature, not on its claims.
  StorageTokenIssuer other;
  grpc::ClientContext foreign;
  foreign.AddMetadata("storage-token", *other.Mint(kAsset, "b1", std::chrono::hours(1)));
  EXPECT_EQ(call(&foreign), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(call(Ctx("b1", kAsset, -std::chrono::seconds(1)).get()),
            grpc::StatusCode::UNAUTHENTICATED);
  // These tokens verify, so the refusal is PERMISSION_DENIED rather than UNAUTHENTICATED: the
  // claims name another backup or another asset than the request's b1.
  EXPECT_EQ(call(Ctx("b2").get()), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(call(Ctx("b1", "asset-2").get()), grpc::StatusCode::PERMISSION_DENIED);

  // The knob counts calls down: with 1, the next call is refused despite a good token and the one
  // after it passes. That second call is also the one that finalises b1, which the last check of
  // this test needs.
  storage_->UpdateKnobs([](StorageKnobs& k) { k.reject_tokens = 1; });
  EXPECT_EQ(call(Ctx("b1").get()), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(call(Ctx("b1").get()), grpc::StatusCode::OK);

  // A finalised backup cannot be opened again.
  auto again = CreateBackup("b1", {{kGuid, kStampA}});
  EXPECT_TRUE(datatransport::IsBackupFinalized(again.status())) << again.status().message();
}

TEST_F(StorageServiceTest, KeepsErrorsInOrderAndDiscardsOnRequest) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}, {"vol-2", kStampA}}).ok());
  // Each call is one request for one volume of b1. `discard` goes with the request, so the errors
  // in that same request are stored after the volume's earlier ones are dropped.
  auto send = [&](const std::string& guid, std::vector<std::pair<std::string, bool>> errors,
                  bool discard) {
    dt::SendBackupErrorsRequest req;
    req.set_backup_uuid("b1");
    req.set_volume_uuid(guid);
    req.set_asset_uuid(kAsset);
    req.set_key(kKey);
    req.set_discard(discard);
    for (const auto& [text, warning] : errors) {
      auto* e = req.add_errors();
      e->set_text(text);
      e->set_warning(warning);
    }
    dt::SendBackupErrorsReply reply;
    return stub_->SendBackupErrors(Ctx("b1").get(), req, &reply);
  };
  // Reads the store directly and folds the warning flag into the text, so that one comparison of
  // strings covers text, flag and order.
  auto texts = [&](const std::string& guid) {
    std::vector<std::string> out;
    auto errors = storage_->store().Errors("b1", guid);
    EXPECT_TRUE(errors.ok());
    for (const auto& e : errors.value_or({})) {
      out.push_back(e.text() + (e.warning() ? " (warning)" : ""));
    }
    return out;
  };
  // Discarding when nothing is stored yet is no error, and the text sent along is kept.
  ASSERT_TRUE(send(kGuid, {{"first attempt", false}}, true).ok());
  ASSERT_TRUE(send(kGuid, {{"e1", false}, {"w1", true}}, false).ok());
  ASSERT_TRUE(send("vol-2", {{"other volume", false}}, false).ok());
  EXPECT_EQ(texts(kGuid), (std::vector<std::string>{"first attempt", "e1", "w1 (warning)"}));
  // A new attempt on the volume drops the volume's earlier errors, keeping what it carries.
  ASSERT_TRUE(send(kGuid, {{"snapshot failed", false}}, true).ok());
  ASSERT_TRUE(send(kGuid, {{"e2", false}}, false).ok());
  // The three earlier errors are gone: the discarding request left "snapshot failed", and the next
  // one, without discard, appended "e2". The other volume's list is compared too, because a
  // discard must reach no further than the volume it names.
  EXPECT_EQ(texts(kGuid), (std::vector<std::string>{"snapshot failed", "e2"}));
  EXPECT_EQ(texts("vol-2"), (std::vector<std::string>{"other volume"}));
  EXPECT_TRUE(datatransport::IsVolumeMetadataNotFound(
      base::FromGrpcStatus(send("vol-9", {{"x", false}}, false))));
}

TEST_F(StorageServiceTest, UpdateVolumeHashTakesOneListedVolume) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}}).ok());
  EXPECT_TRUE(
      datatransport::IsVolumeMetadataNotFound(base::FromGrpcStatus(Stamp("b1", "vol-9", kStampB))));
  // The same listed volume is named twice, so the refusal can only be about the number of entries
  // and not about an unknown volume.
  dt::UpdateVolumeHashRequest two;
  two.set_backup_uuid("b1");
  two.add_volumes()->set_guid(kGuid);
  two.add_volumes()->set_guid(kGuid);
  dt::UpdateVolumeHasReply reply;
  EXPECT_EQ(stub_->UpdateVolumeHash(Ctx("b1").get(), two, &reply).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // The fault strikes one call and is then used up: the first Stamp gets UNAVAILABLE, the same
  // call repeated goes through.
  svc_.faults().Fail(StorageService::kUpdateVolumeHash,
                     grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(Stamp("b1", kGuid, kStampB).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(Stamp("b1", kGuid, kStampB).ok());
  // The stamp is only pending here because b1 has not been finalised; it is kept with the backup's
  // volume until then.
  EXPECT_EQ((*storage_->store().FindVolume("b1", kGuid))->pending_stamp, kStampB);
}

// FULL, then INCREMENTAL with an added file, a file with one changed block, a file that shrank,
// a removed folder, a metadata-only change and an untouched symbolic link.
TEST_F(StorageServiceTest, ChainsImagesAcrossBackups) {
  // Three full blocks and a tail of 100 bytes make four blocks. The second file has new data in
  // exactly the second block and the same length, so the other three blocks have to come from the
  // earlier image.
  const std::string big1 = Bytes(3 * kImageBlockSize + 100, 1);
  std::string big2 = big1;
  const std::string changed_block = Bytes(kImageBlockSize, 2);
  big2.replace(kImageBlockSize, kImageBlockSize, changed_block);
  const std::string shrink1 = Bytes(2 * kImageBlockSize + 7, 3);
  const std::string shrink2 = shrink1.substr(0, 100);

  // The expected image, by path. Manifests are compared as vectors, so order counts, and the map's
  // sorted keys give the order that the export is expected to have.
  std::map<std::string, TestEntry> want;
  // Makes the item to send and records the same file in `want`. The two are separate copies: a
  // test that changes the returned item afterwards must write the file back to `want`, as is done
  // for the link and the attributes below.
  auto entry = [&](const std::string& rel, dt::FileType type, const std::string& data = "",
                   uint32_t mode = 0644) {
    TestEntry e{MakeFile(rel, type, data.size(), mode), data};
    if (type == dt::DIRECTORY) e.file.set_size(4096);
    want[rel] = e;
    return StorageFixture::Item{.file = e.file, .data = data};
  };
  auto link = entry("link", dt::SYMLINK);
  link.file.set_link("docs/a.txt");
  link.file.set_size(10);
  want["link"].file = link.file;
  auto attr = entry("attr.txt", dt::REGULAR, "attributes", 0600);
  (*attr.file.mutable_xattrs())["user.tag"] = std::string("v\0w", 3);
  // The value holds zero bytes, so its length is passed: 5 + 4 = 9. The literal is split because a
  // hex escape takes in as many hex digits as follow, and "abcd" would otherwise become part of
  // the last one.
  attr.file.set_acl(
      std::string("\x01\x04\x00\x00\x00"
                  "abcd",
                  9));
  want["attr.txt"].file = attr.file;

  // Files come before the folders that hold them, and the root comes last, so the store has to
  // take an entry whose parent has not arrived yet.
  const std::vector<Item> first = {
      entry("docs/a.txt", dt::REGULAR, "hello\n"),
      entry("docs", dt::DIRECTORY, "", 0755),
      entry("big.bin", dt::REGULAR, big1),
      entry("shrink.bin", dt::REGULAR, shrink1),
      entry("old/x", dt::REGULAR, "old"),
      entry("old/sub/y", dt::REGULAR, "older"),
      entry("old/sub", dt::DIRECTORY, "", 0755),
      entry("old", dt::DIRECTORY, "", 0755),
      link,
      attr,
      entry(".", dt::DIRECTORY, "", 0755),
  };
  ASSERT_NO_FATAL_FAILURE(RunBackup("b1", std::string(dt::kNoTreeStamp), kStampA, first, dt::FULL));
  std::vector<ManifestEntry> want1;
  // The expected manifest is built now, because `want` is changed below into the state of the
  // second backup while b1 is compared once more at the end.
  for (const auto& [rel, e] : want) want1.push_back(ExpectedEntry(rel, e));
  EXPECT_EQ(Manifest("b1"), want1);

  // The second backup sends only what changed.
  auto changed_big = entry("big.bin", dt::REGULAR, big2);
  // Only the block at this offset is sent, though the item carries the whole new content for the
  // comparison.
  changed_big.offsets = {kImageBlockSize};
  auto shrunk = entry("shrink.bin", dt::REGULAR, shrink2);
  dt::File removed = MakeFile("old", dt::REGULAR, 0);
  // Clears the attributes that MakeFile filled in, so the message carries the path, the name and
  // the flags of a removal and nothing else.
  removed.Clear();
  removed.set_path(".");
  removed.set_name("old");
  removed.set_isdeleted(true);
  removed.set_isnormalizedpath(true);
  // One removal of the folder must take its whole subtree: four entries go from the image although
  // a single item was sent.
  for (const char* rel : {"old", "old/x", "old/sub", "old/sub/y"}) want.erase(rel);
  Item meta_only = attr;
  meta_only.file.set_mode(0640);
  meta_only.file.set_mtime(1800000000000000001);
  // The header is sent with no blocks, so the content must be carried over from b1 while mode and
  // mtime change.
  meta_only.all_blocks = false;
  want["attr.txt"].file = meta_only.file;
  const std::vector<Item> second = {entry("docs/new.txt", dt::REGULAR, Bytes(5000, 4)),
                                    changed_big,
                                    shrunk,
                                    {.file = removed},
                                    meta_only};
  // The stamps form a chain: a backup presents the stamp its predecessor recorded and records a
  // new one. b1 recorded A, b2 presents A and records B, b3 presents B and records A. A mismatch
  // at one link would turn the decision into FULL.
  ASSERT_NO_FATAL_FAILURE(RunBackup("b2", kStampA, kStampB, second, dt::INCREMENTAL));
  std::vector<ManifestEntry> want2;
  for (const auto& [rel, e] : want) want2.push_back(ExpectedEntry(rel, e));
  EXPECT_EQ(Manifest("b2"), want2);
  EXPECT_EQ(Manifest("b1"), want1) << "an earlier image must not change";

  // A backup that sends nothing for the volume keeps the previous image.
  ASSERT_NO_FATAL_FAILURE(RunBackup("b3", kStampB, kStampA, {}, dt::INCREMENTAL));
  EXPECT_EQ(Manifest("b3"), want2);

  // What is stored stays there for a later run of the program.
  svc_.Shutdown();
  // The service owns the open store, so it is released before the directory is opened again, and
  // the server is shut down before that because it still refers to the service.
  storage_.reset();
  auto reopened = ImageStore::Open(dir_.Path("data"));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*(*reopened)->ExportManifest("b2", kGuid), want2);
  // b4 does not exist, so the lookup falls back to the asset's latest finalised backup of the
  // volume, b3, which recorded A.
  auto accepted = (*reopened)->AcceptedStamp(kAsset, "b4", kGuid);
  EXPECT_EQ(accepted->value_or(""), kStampA);
  EXPECT_EQ(ManifestToJson(want2).size(), want2.size());
}

// Two assets may report the same volume (a cloned machine keeps the volume's IDs): each builds
// only on its own backups, for the type decision, the accepted stamp and the image.
TEST_F(StorageServiceTest, AVolumeBuildsOnlyOnItsOwnAssetsBackups) {
  const TestEntry mine{MakeFile("mine.txt", dt::REGULAR, 4), "mine"};
  const TestEntry theirs{MakeFile("theirs.txt", dt::REGULAR, 6), "theirs"};
  ASSERT_NO_FATAL_FAILURE(RunBackup("a1", std::string(dt::kNoTreeStamp), kStampA,
                                    {{.file = mine.file, .data = mine.data}}, dt::FULL));

  // Another asset with the volume's stamp starts with a full backup of its own.
  asset_ = "asset-2";
  // The stamp equals the one accepted for the first asset. If backups were looked up by volume
  // alone this would be INCREMENTAL, with a previous start time.
  auto first = CreateBackup("c1", {{kGuid, kStampA}});
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->volume_backup_types().map().at(kGuid), dt::FULL);
  EXPECT_FALSE(first->has_previous_start_time());
  ASSERT_NO_FATAL_FAILURE(
      RunBackup("c1", kStampA, kStampB, {{.file = theirs.file, .data = theirs.data}}, dt::FULL));
  EXPECT_EQ(Manifest("c1"), std::vector<ManifestEntry>{ExpectedEntry("theirs.txt", theirs)});

  // The first asset goes on from its own stamp and image.
  asset_ = kAsset;
  // The latest finalised backup of the volume is now c1 with stamp B, from the other asset.
  // Presenting A gives INCREMENTAL only if the lookup stays with a1.
  ASSERT_NO_FATAL_FAILURE(RunBackup("a2", kStampA, kStampA, {}, dt::INCREMENTAL));
  EXPECT_EQ(Manifest("a2"), std::vector<ManifestEntry>{ExpectedEntry("mine.txt", mine)});

  // A backup that leaves the volume out keeps its own asset's image, not the latest one.
  asset_ = "asset-2";
  auto second = CreateBackup("c2", {{kGuid, kStampB}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->volume_backup_types().map().at(kGuid), dt::INCREMENTAL);
  // c2 is finalised without a Stamp call or any request for the volume. The newest image of this
  // volume is a2's, so the result shows that the one carried over is c1's.
  ASSERT_TRUE(Finalize("c2").ok());
  EXPECT_EQ(Manifest("c2"), std::vector<ManifestEntry>{ExpectedEntry("theirs.txt", theirs)});
}

// A FULL decision on a resumed backup starts its image again; a retry in the same run does not.
TEST_F(StorageServiceTest, FullBackupStartsEmptyOncePerDecision) {
  ASSERT_NO_FATAL_FAILURE(RunBackup("b1", std::string(dt::kNoTreeStamp), kStampA,
                                    {{.file = MakeFile("gone", dt::REGULAR, 1), .data = "g"}},
                                    dt::FULL));
  ASSERT_TRUE(CreateBackup("b2", {{kGuid, kStampB}}).ok());  // FULL
  // Records A for b2 and so gives the resumed run below something to differ from: it presents the
  // no-tree stamp and is decided FULL once more.
  ASSERT_TRUE(Stamp("b2", kGuid, kStampA).ok());
  const TestEntry stale{MakeFile("stale", dt::REGULAR, 1), "s"};
  ASSERT_TRUE(SendAll("b2", Pack("b2", kGuid, {{.file = stale.file, .data = stale.data}})).ok());
  // Resumed with a stamp that is not the one recorded: FULL again, the image starts again.
  auto resumed = CreateBackup("b2", {{kGuid, std::string(dt::kNoTreeStamp)}});
  ASSERT_EQ(resumed->volume_backup_types().map().at(kGuid), dt::FULL);
  ASSERT_TRUE(Stamp("b2", kGuid, kStampB).ok());
  const TestEntry kept{MakeFile("kept", dt::REGULAR, 1), "k"};
  ASSERT_TRUE(SendAll("b2", Pack("b2", kGuid, {{.file = kept.file, .data = kept.data}})).ok());
  ASSERT_TRUE(Stamp("b2", kGuid, kStampB).ok());  // a retry of the volume in the same run
  ASSERT_TRUE(Finalize("b2").ok());
  // "gone" belongs to the previous backup and "stale" to the abandoned run, so neither may show.
  // "kept" was sent before the second Stamp of the run and must survive it.
  EXPECT_EQ(Manifest("b2"), std::vector<ManifestEntry>{ExpectedEntry("kept", kept)});
}

// Each broken request ends the stream with a clear refusal and stores nothing of itself.
TEST_F(StorageServiceTest, RefusesBrokenBundles) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}, {"unstamped", kStampA}}).ok());
  ASSERT_TRUE(Stamp("b1", kGuid, kStampB).ok());
  // A valid request to start from: a header for a file of 300000 bytes and its first full block.
  // Each case breaks one thing in it, so the refusal can be traced to that one change.
  auto base = [] {
    dt::SendFilesRequest r;
    r.set_backup_uuid("b1");
    r.set_volume_uuid(kGuid);
    r.set_asset_uuid(kAsset);
    r.set_key(kKey);
    *r.add_content()->mutable_file() = MakeFile("f", dt::REGULAR, 300000);
    auto* b = r.add_content()->mutable_data();
    b->set_offset(0);
    b->set_data(std::string(kImageBlockSize, 'x'));
    return r;
  };
  auto block = [](dt::SendFilesRequest& r) { return r.mutable_content(1)->mutable_data(); };
  struct Case {
    std::string name;
    std::function<void(dt::SendFilesRequest&)> breakit;
    grpc::StatusCode code = grpc::StatusCode::INVALID_ARGUMENT;
  };
  const Case cases[] = {
      {"block before any header", [](auto& r) { r.mutable_content()->SwapElements(0, 1); }},
      {"block alone", [](auto& r) { r.mutable_content()->DeleteSubrange(0, 1); }},
      {"offset off the grid", [&](auto& r) { block(r)->set_offset(4096); }},
      {"block over 256 KiB", [&](auto& r) { block(r)->set_data(std::string(262145, 'x')); }},
      {"block past the size",
       [&](auto& r) {
         // The block starts on the grid but ends at kImageBlockSize + (300000 - kImageBlockSize +
         // 1) = 300001, one byte past the size in the header.
         block(r)->set_offset(kImageBlockSize);
         block(r)->set_data(std::string(300000 - kImageBlockSize + 1, 'x'));
       }},
      {"offset past the size", [&](auto& r) { block(r)->set_offset(2 * kImageBlockSize); }},
      {"data of a folder",
       [](auto& r) { r.mutable_content(0)->mutable_file()->set_type(dt::DIRECTORY); }},
      {"data of a removal",
       [](auto& r) { r.mutable_content(0)->mutable_file()->set_isdeleted(true); }},
      {"name with a slash", [](auto& r) { r.mutable_content(0)->mutable_file()->set_name("a/b"); }},
      {"path with ..", [](auto& r) { r.mutable_content(0)->mutable_file()->set_path("../up"); }},
      {"empty item", [](auto& r) { r.add_content(); }},
      {"no content", [](auto& r) { r.clear_content(); }},
      {"wrong key", [](auto& r) { r.set_key("other"); }, grpc::StatusCode::PERMISSION_DENIED},
      {"unlisted volume", [](auto& r) { r.set_volume_uuid("vol-9"); },
       datatransport::CodeVolumeMetadataNotFound},
      {"unstamped volume", [](auto& r) { r.set_volume_uuid("unstamped"); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"other backup", [](auto& r) { r.set_backup_uuid("b2"); },
       grpc::StatusCode::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broken = base();
    c.breakit(broken);
    // A good request first: it is acknowledged before the broken one ends the stream.
    auto good = base();
    good.mutable_content(0)->mutable_file()->set_name("good");
    int replies = 0;
    auto s = SendAll("b1", {good, broken}, &replies);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
    // Exactly one reply means that the good request was stored and acknowledged and the broken one
    // was not.
    EXPECT_EQ(replies, 1);
  }
  ASSERT_TRUE(Finalize("b1").ok());
  auto manifest = Manifest("b1");
  // Several of the broken requests carry a perfectly valid header for "f" and fail on what follows
  // it. That "f" is absent shows that a request is refused as a whole; "good" appears once
  // although it was sent in every round.
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].path, "good");
}

TEST_F(StorageServiceTest, ResentRequestsChangeNothing) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}}).ok());
  ASSERT_TRUE(Stamp("b1", kGuid, kStampB).ok());
  const TestEntry a{MakeFile("a", dt::REGULAR, 600000), Bytes(600000, 7)};
  const TestEntry gone{MakeFile("gone", dt::REGULAR, 1), "g"};
  dt::File removal = gone.file;
  removal.Clear();
  removal.set_path(".");
  removal.set_name("gone");
  removal.set_isdeleted(true);
  // The file is stored first so that the removal has something to remove the first time; on the
  // second sending the same removal finds it already gone and must still be accepted.
  ASSERT_TRUE(SendAll("b1", Pack("b1", kGuid, {{.file = gone.file, .data = gone.data}})).ok());
  const auto reqs = Pack("b1", kGuid, {{.file = a.file, .data = a.data}, {.file = removal}});
  int replies = 0;
  ASSERT_TRUE(SendAll("b1", reqs, &replies).ok());
  ASSERT_TRUE(SendAll("b1", reqs, &replies).ok());  // none was acknowledged, say
  // SendAll sets the count anew for each call, so this is the number of replies to the second
  // sending alone.
  EXPECT_EQ(replies, static_cast<int>(reqs.size()));
  ASSERT_TRUE(Finalize("b1").ok());
  EXPECT_EQ(Manifest("b1"), std::vector<ManifestEntry>{ExpectedEntry("a", a)});
}

// Every fault of the file-sending stream, over a real stream of four requests.
TEST_F(StorageServiceTest, SendFilesFaultKnobs) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}}).ok());
  ASSERT_TRUE(Stamp("b1", kGuid, kStampB).ok());
  std::vector<dt::SendFilesRequest> reqs;
  // Each file has a single byte and its own request, so request and reply numbers match and a
  // fault's position can be counted directly.
  for (int i = 0; i < 4; ++i) {
    auto r = Pack("b1", kGuid,
                  {{.file = MakeFile("f" + std::to_string(i), dt::REGULAR, 1), .data = "x"}});
    reqs.push_back(r[0]);
  }
  using Kind = SendFilesFault::Kind;
  struct Case {
    std::string name;
    SendFilesFault fault;
    grpc::StatusCode code;
    int replies;
  };
  // A fault after N replies takes the place of reply N + 1. With 2, replies one and two reach the
  // client and the status comes instead of the third, so two replies are counted out of four
  // requests.
  const Case cases[] = {
      {"1001 after 2",
       {.after_replies = 2, .status = datatransport::ErrCodeServerWantExit()},
       datatransport::CodeServerWantExit,
       2},
      {"1007 at once",
       {.after_replies = 0, .status = datatransport::ErrCodeBackupFinalized()},
       datatransport::CodeBackupFinalized,
       0},
      {"16 after 1",
       {.after_replies = 1, .status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no")},
       grpc::StatusCode::UNAUTHENTICATED,
       1},
      {"error status after 3", {.after_replies = 3}, grpc::StatusCode::UNAVAILABLE, 3},
      {"dropped connection after 1",
       {.kind = Kind::kDrop, .after_replies = 1},
       grpc::StatusCode::CANCELLED,
       1},
      {"ends OK early after 2",
       {.kind = Kind::kEndOk, .after_replies = 2},
       grpc::StatusCode::OK,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the knob again arms the fault for one more stream, the default of `streams`. The
    // second SendAll repeats requests that may already be stored, which is allowed, and runs to
    // its end.
    storage_->UpdateKnobs([&](StorageKnobs& k) { k.send_files_fault = c.fault; });
    int replies = -1;
    EXPECT_EQ(SendAll("b1", reqs, &replies).error_code(), c.code);
    EXPECT_EQ(replies, c.replies);
    // The fault struck one stream only.
    EXPECT_TRUE(SendAll("b1", reqs, &replies).ok());
    EXPECT_EQ(replies, 4);
  }

  // Replies held until three requests arrived, and late replies.
  storage_->UpdateKnobs([](StorageKnobs& k) {
    k.hold_first_reply_until = 3;
    k.reply_delay = std::chrono::milliseconds(5);
  });
  int replies = 0;
  EXPECT_TRUE(SendAll("b1", reqs, &replies).ok());
  EXPECT_EQ(replies, 4);
  // Three of the four requests are awaited, so the count is exactly 3: the first reply goes out
  // before the fourth request is read.
  EXPECT_EQ(storage_->SendFilesStatistics().requests_before_first_reply, 3);

  // Withheld replies: the requests are stored, no reply comes, the client gives up.
  storage_->UpdateKnobs([](StorageKnobs& k) {
    k = StorageKnobs();
    k.withhold_replies = true;
  });
  // The counters run on over all streams of the service, so the withheld stream is measured as a
  // difference.
  const auto before = storage_->SendFilesStatistics();
  auto ctx = Ctx("b1");
  // With no reply ever coming, the deadline is what ends this call; WritesDone only closes the
  // client's side. Without it the Read below would block for good.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  auto stream = stub_->SendFiles(ctx.get());
  ASSERT_TRUE(stream->Write(reqs[0]));
  ASSERT_TRUE(stream->Write(reqs[1]));
  stream->WritesDone();
  dt::SendFilesReply reply;
  EXPECT_FALSE(stream->Read(&reply));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  const auto after = storage_->SendFilesStatistics();
  EXPECT_EQ(after.requests - before.requests, 2);
  EXPECT_EQ(after.replies, before.replies);
}

TEST_F(StorageServiceTest, JoinsTelemetryPieces) {
  const std::string piece1 = Bytes(1048576, 8), piece2 = Bytes(1048576, 9), piece3 = "tail";
  // The first piece carries "bkey" and the later ones `key2`, so a key that changes within an
  // upload can be tried. `asset` goes into the token only, while the requests name kAsset, so
  // another value makes the two disagree.
  auto upload = [&](const std::vector<std::string>& pieces, const std::string& key2,
                    const std::string& asset) {
    auto ctx = Ctx("", asset);
    dt::SendTelemetryReply reply;
    auto writer = stub_->SendTelemetry(ctx.get(), &reply);
    for (size_t i = 0; i < pieces.size(); ++i) {
      dt::TelemetryRequest r;
      r.set_asset_id(kAsset);
      r.set_bundle_id("bundle-1");
      r.set_bundle_key(i == 0 ? "bkey" : key2);
      r.mutable_data()->set_data(pieces[i]);
      // Write fails once the server has ended the stream; the reason is then in the status that
      // Finish returns.
      if (!writer->Write(r)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  };
  ASSERT_TRUE(upload({piece1, piece2, piece3}, "bkey", kAsset).ok());
  auto records = storage_->Telemetry();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bundle_key, "bkey");
  EXPECT_EQ(records[0].pieces, (std::vector<uint64_t>{1048576, 1048576, 4}));
  EXPECT_EQ(testing_util::TempDir::ReadFile(records[0].path), piece1 + piece2 + piece3);
  // The uploads share one bundle id, so the stored zip is removed here. Otherwise the check at the
  // end could not tell it from one left by a refused or cancelled upload.
  fs::remove(records[0].path);

  auto s = upload({piece1, piece2, piece3}, "other-key", kAsset);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  EXPECT_EQ(upload({piece1}, "bkey", "asset-2").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  // An upload the client gives up on leaves nothing behind.
  {
    auto ctx = Ctx("", kAsset);
    dt::SendTelemetryReply reply;
    auto writer = stub_->SendTelemetry(ctx.get(), &reply);
    dt::TelemetryRequest r;
    r.set_asset_id(kAsset);
    r.set_bundle_id("bundle-1");
    r.set_bundle_key("bkey");
    r.mutable_data()->set_data(piece1);
    ASSERT_TRUE(writer->Write(r));
    ctx->TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  svc_.Shutdown();  // waits for the cancelled call to end
  // Neither the refused uploads nor the cancelled one added a record to the first.
  EXPECT_EQ(storage_->Telemetry().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_.Path("data/telemetry/bundle-1.zip.part")));
  EXPECT_FALSE(fs::exists(dir_.Path("data/telemetry/bundle-1.zip")));
}

class SinkStorageTest : public StorageFixture {
 protected:
  void SetUp() override { StartStorage(/*sink=*/true); }
};

TEST_F(SinkStorageTest, AcknowledgesAndCountsWithoutStoring) {
  ASSERT_TRUE(CreateBackup("b1", {{kGuid, kStampA}}).ok());
  ASSERT_TRUE(Stamp("b1", kGuid, kStampB).ok());
  const std::string data = Bytes(3 * kImageBlockSize, 1);
  const auto reqs =
      Pack("b1", kGuid, {{.file = MakeFile("f", dt::REGULAR, data.size()), .data = data}});
  int replies = 0;
  ASSERT_TRUE(SendAll("b1", reqs, &replies).ok());
  EXPECT_EQ(replies, static_cast<int>(reqs.size()));
  // Without its header the request starts with a block. Sink mode still applies the bundle rules,
  // so it is refused, and its bytes must not show in data_bytes below.
  auto bad = reqs[0];
  bad.mutable_content()->DeleteSubrange(0, 1);
  EXPECT_EQ(SendAll("b1", {bad}).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(storage_->SendFilesStatistics().data_bytes, data.size());
  ASSERT_TRUE(Finalize("b1").ok());
  // A finalised backup has no manifest in sink mode, and no block was written on disk either.
  EXPECT_TRUE(base::Is(storage_->store().ExportManifest("b1", kGuid).status(), base::kNotFound));
  EXPECT_TRUE(fs::is_empty(dir_.Path("data/blocks")));
  // The stamp is still accepted: the next backup of the volume is incremental.
  auto next = CreateBackup("b2", {{kGuid, kStampB}});
  EXPECT_EQ(next->volume_backup_types().map().at(kGuid), dt::INCREMENTAL);
}

}  // namespace
}  // namespace testing_backupservice
