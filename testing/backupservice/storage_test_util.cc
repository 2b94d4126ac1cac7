/*
 * Builds repeatable test data and drives a storage service through whole backups over gRPC.
 * StartStorage has to run first, because it creates the stub that every RPC helper uses. RunBackup
 * then chains the steps: create the backup, send the new stamp, pack the items into requests,
 * stream them and finalise. Every RPC takes its own context from Ctx, whose token is minted by the
 * same issuer the service was given.
 */
#include "testing/backupservice/storage_test_util.h"

#include <random>

namespace testing_backupservice {

// Equal seeds give equal bytes on every run, since the standard fixes the mt19937 sequence; each
// draw keeps only its low 8 bits.
std::string Bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

dt::File MakeFile(const std::string& rel, dt::FileType type, uint64_t size, uint32_t mode,
                  int64_t mtime) {
  dt::File f;
  // The last slash splits parent from name: "a/b/c" gives path "a/b" and name "c", while a bare
  // "c" gets the parent ".".
  const auto slash = rel.rfind('/');
  if (rel == ".") {
    f.set_path(".");
    f.set_name(".");
  } else if (slash == std::string::npos) {
    f.set_path(".");
    f.set_name(rel);
  } else {
    f.set_path(rel.substr(0, slash));
    f.set_name(rel.substr(slash + 1));
  }
  f.set_type(type);
  f.set_size(size);
  // The type goes in above the permission bits: a directory with mode 0755 becomes 0x800001ED.
  f.set_mode(mode | (type == dt::DIRECTORY ? 1u << 31 : 0) | (type == dt::SYMLINK ? 1u << 27 : 0));
  f.set_mtime(mtime);
  // One more than mtime, so a test comparing entries notices if the two are swapped.
  f.set_atime(mtime + 1);
  f.set_attributes((uint64_t{1000} << 32) | 100);
  f.set_isnormalizedpath(true);
  if (type == dt::SYMLINK) f.set_isremote(true);
  return f;
}

ManifestEntry ExpectedEntry(const std::string& rel, const TestEntry& e) {
  ManifestEntry m;
  m.path = rel;
  m.type = e.file.type();
  // The size comes from the header, not from e.data, so whoever builds the entry must keep the two
  // in step.
  m.size = e.file.size();
  if (m.type == dt::REGULAR) m.md5 = Md5HexOf(e.data);
  m.mode = static_cast<uint32_t>(e.file.mode());
  // The owner is packed into one number, uid in the upper 32 bits and gid in the lower: MakeFile's
  // value splits into uid 1000 and gid 100.
  m.uid = static_cast<uint32_t>(e.file.attributes() >> 32);
  m.gid = static_cast<uint32_t>(e.file.attributes());
  m.ctime = e.file.ctime();
  m.mtime = e.file.mtime();
  m.atime = e.file.atime();
  m.xattrs.insert(e.file.xattrs().begin(), e.file.xattrs().end());
  m.acl = e.file.acl();
  m.link = e.file.link();
  return m;
}

// The body runs before any member is destroyed, so serving stops while storage_, tokens_ and dir_
// still exist.
StorageFixture::~StorageFixture() { svc_.Shutdown(); }

void StorageFixture::StartStorage(bool sink) {
  auto made = StorageService::Create(
      {.data_dir = dir_.Path("data"), .tokens = &tokens_, .faults = &svc_.faults(), .sink = sink});
  // ASSERT leaves only this function; a test that carries on after a failure here finds stub_
  // still null.
  ASSERT_TRUE(made.ok()) << made.status().message();
  storage_ = std::move(*made);
  svc_.AddService(storage_.get());
  ASSERT_TRUE(svc_.Start().ok());
  stub_ = dt::DataStorage::NewStub(svc_.NewChannel());
}

std::unique_ptr<grpc::ClientContext> StorageFixture::Ctx(const std::string& backup,
                                                         const std::string& asset,
                                                         base::Duration lifetime) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // This real-time limit turns a hung call into a failed one; it is separate from the token's
  // lifetime.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto token = tokens_.Mint(asset, backup, lifetime);
  EXPECT_TRUE(token.ok());
  ctx->AddMetadata("storage-token", *token);
  return ctx;
}

base::Result<dt::CreateBackupReply> StorageFixture::CreateBackup(
    const std::string& backup, const std::map<std::string, std::string>& stamps) {
  dt::CreateBackupRequest req;
  req.set_asset_uuid(asset_);
  req.set_backup_uuid(backup);
  req.set_key(kKey);
  for (const auto& [guid, stamp] : stamps) {
    auto* v = req.add_volumes();
    v->set_guid(guid);
    v->set_fstype("ext4");
    v->set_mountpoint(guid == kGuid ? std::string(kMount) : "/mnt/" + guid);
    v->set_size(1 << 30);
    v->set_hash(stamp);
  }
  dt::CreateBackupReply reply;
  // The temporary context lives until the end of the full expression, which covers the whole
  // blocking call.
  auto s = stub_->CreateBackup(Ctx(backup, asset_).get(), req, &reply);
  if (!s.ok()) return base::Status::FromGrpc(s.error_code(), s.error_message());
  return reply;
}

grpc::Status StorageFixture::Stamp(const std::string& backup, const std::string& guid,
                                   const std::string& stamp) {
  dt::UpdateVolumeHashRequest req;
  req.set_backup_uuid(backup);
  auto* v = req.add_volumes();
  v->set_guid(guid);
  v->set_hash(stamp);
  dt::UpdateVolumeHasReply reply;
  return stub_->UpdateVolumeHash(Ctx(backup, asset_).get(), req, &reply);
}

grpc::Status StorageFixture::Finalize(const std::string& backup) {
  dt::FinalizeBackupRequest req;
  req.set_backup_uuid(backup);
  dt::FinalizeBackupReply reply;
  return stub_->FinalizeBackup(Ctx(backup, asset_).get(), req, &reply);
}

grpc::Status StorageFixture::SendAll(const std::string& backup,
                                     const std::vector<dt::SendFilesRequest>& reqs, int* replies) {
  auto ctx = Ctx(backup, asset_);
  auto stream = stub_->SendFiles(ctx.get());
  for (const auto& r : reqs) {
    // Write returns false once the stream is broken; the reason comes from Finish below.
    if (!stream->Write(r)) break;
  }
  // Half-closes the stream, telling the server no more requests follow; the replies are then
  // drained before Finish collects the status.
  stream->WritesDone();
  int n = 0;
  dt::SendFilesReply reply;
  while (stream->Read(&reply)) ++n;
  if (replies != nullptr) *replies = n;
  return stream->Finish();
}

std::vector<dt::SendFilesRequest> StorageFixture::Pack(const std::string& backup,
                                                       const std::string& guid,
                                                       const std::vector<Item>& items) {
  std::vector<dt::SendFilesRequest> out;
  // The packer hands finished requests to the callback, which collects them in order; Flush at the
  // end pushes out what is still buffered.
  dt::SendFilesPacker packer({.backup_uuid = backup,
                              .volume_uuid = guid,
                              .key = kKey,
                              .asset_uuid = asset_,
                              .backup_size_max = 1},
                             [&](dt::SendFilesRequest r) {
                               out.push_back(std::move(r));
                               return base::OkStatus();
                             });
  for (const auto& item : items) {
    EXPECT_TRUE(packer.AddFile(item.file).ok());
    std::vector<uint64_t> offsets = item.offsets;
    // Explicit offsets win; without them every block is sent, or just the header when all_blocks
    // is false. Data of two and a half blocks yields three offsets.
    if (item.all_blocks && offsets.empty()) {
      for (uint64_t off = 0; off < item.data.size(); off += kImageBlockSize) offsets.push_back(off);
    }
    for (uint64_t off : offsets) {
      dt::Block b;
      b.set_offset(off);
      // The last block may come out short; an offset beyond the end of the data makes substr
      // throw.
      b.set_data(item.data.substr(off, kImageBlockSize));
      EXPECT_TRUE(packer.AddBlock(std::move(b)).ok());
    }
  }
  EXPECT_TRUE(packer.Flush().ok());
  return out;
}

void StorageFixture::RunBackup(const std::string& backup, const std::string& stamp_sent,
                               const std::string& new_stamp, const std::vector<Item>& items,
                               dt::BackupType want_type) {
  auto reply = CreateBackup(backup, {{kGuid, stamp_sent}});
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  // Checked before any data is sent, so a wrong backup type fails here and not as a confusing
  // error later.
  ASSERT_EQ(reply->volume_backup_types().map().at(kGuid), want_type);
  ASSERT_TRUE(Stamp(backup, kGuid, new_stamp).ok());
  const auto reqs = Pack(backup, kGuid, items);
  int replies = 0;
  auto s = SendAll(backup, reqs, &replies);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Exactly one reply per request is expected.
  ASSERT_EQ(replies, static_cast<int>(reqs.size()));
  ASSERT_TRUE(Finalize(backup).ok());
}

}  // namespace testing_backupservice
