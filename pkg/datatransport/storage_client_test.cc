// The storage and browse clients against the test backup service over loopback TLS: unary calls
// with metadata and service codes, and the three streams carrying messages both ways and ending
// with the server's status.
#include "pkg/datatransport/storage_client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/grpc_status.h"
#include "pkg/datatransport/browse_client.h"
#include "pkg/datatransport/download.h"
#include "pkg/datatransport/packing.h"
#include "pkg/datatransport/status_codes.h"
#include "pkg/sinkkit/stream_timeout.h"
#include "testing/backupservice/backup_service.h"

namespace datatransport {
namespace {

// A storage service whose answers the tests steer.
class FakeStorage final : public DataStorage::Service {
 public:
  // Registers itself while the fixture's members are being constructed, so the service is already
  // known when SetUp starts the server.
  explicit FakeStorage(testing_backupservice::TestBackupService* svc) : svc_(svc) {
    svc->AddService(this);
  }

  // SendTelemetry ends with this once the client has closed its side, DownloadFiles after its data
  // reply. SendFiles uses it only when its count reaches the limit below, and otherwise ends with
  // OK.
  grpc::Status fail_with = grpc::Status::OK;  // how the streams end
  // The count is raised before it is compared, so it starts at 1 and the default of -1 never
  // matches: by default SendFiles does not fail.
  int fail_send_files_after = -1;             // end SendFiles with fail_with after n requests
  // Atomic because the handler's thread raises it while a test may read it without having seen the
  // stream end, as the abandoned-stream test does.
  std::atomic<int> send_files_read{0};
  // These plain vectors are filled on server threads without a lock. A test must read them only
  // after the call's final status has come back, when the handler no longer appends.
  std::vector<SendFilesRequest> files_seen;
  std::vector<TelemetryRequest> telemetry_seen;
  std::vector<DownloadFilesRequest> download_seen;

  // The request must name at least one volume, since volumes(0) is read before anything else is
  // decided.
  grpc::Status CreateBackup(grpc::ServerContext*, const CreateBackupRequest* req,
                            CreateBackupReply* reply) override {
    // Half a reply before a failure must not reach the caller.
    (*reply->mutable_volume_backup_types()->mutable_map())[req->volumes(0).guid()] = FULL;
    // A fault queued for this method path is returned in place of the answer, with the map entry
    // already in the reply.
    if (auto fault = svc_->faults().Take("/datatransport.DataStorage/CreateBackup")) return *fault;
    reply->add_capabilities(common::CAP_CHANGES_AND_ERRORS);
    // A number outside the declared names, sent to check that the client hands it on instead of
    // dropping it.
    reply->add_capabilities(static_cast<common::BackupCapability>(5));
    return grpc::Status::OK;
  }

  grpc::Status SendFiles(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<SendFilesReply, SendFilesRequest>* stream) override {
    // Initial metadata leaves with the first reply, so it has to be added before any Write.
    // Trailing metadata travels with the final status, so the client gets it only at the end.
    ctx->AddInitialMetadata("x-storage-node", "n1");
    ctx->AddTrailingMetadata("x-bundles", "done");
    SendFilesRequest req;
    // Each request read gets one empty reply as its acknowledgement. Read gives false once the
    // client has closed its side or the call is gone, and that ends the loop.
    while (stream->Read(&req)) {
      files_seen.push_back(req);
      // The request that reaches the limit is recorded but not acknowledged. With a limit of 2,
      // the first request gets a reply and the second gets the status.
      if (++send_files_read == fail_send_files_after) return fail_with;
      if (!stream->Write(SendFilesReply())) break;
    }
    return grpc::Status::OK;
  }

  // The reply is left at its defaults. With a failing fail_with, gRPC delivers the status alone
  // and the client sees no reply message.
  grpc::Status SendTelemetry(grpc::ServerContext*, grpc::ServerReader<TelemetryRequest>* reader,
                             SendTelemetryReply*) override {
    TelemetryRequest req;
    while (reader->Read(&req)) telemetry_seen.push_back(req);
    return fail_with;
  }

  // Selection; stats; a file list answered by a file request; block hashes answered by a block
  // request; data; then the end, without waiting for the client to close its side.
  grpc::Status DownloadFiles(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<DownloadFilesReply, DownloadFilesRequest>* stream) override {
    DownloadFilesRequest req;
    if (!stream->Read(&req))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no selection");
    download_seen.push_back(req);

    DownloadFilesReply stats;
    stats.mutable_stats_reply()->set_total_files(2);
    stats.mutable_stats_reply()->set_total_size(3 * kBlockSize);
    stream->Write(stats);

    DownloadFilesReply list;
    // The order matters: "docs" is entry 0 and "disk.img" entry 1, and the blocks sent later carry
    // syn 1 to point at the second.
    File* dir = list.mutable_file_reply()->add_files();
    dir->set_name("docs");
    dir->set_type(DIRECTORY);
    File* big = list.mutable_file_reply()->add_files();
    big->set_name("disk.img");
    // Just over the remote threshold. Together with a local copy over its own threshold, this
    // makes the client ask for the file in blocks.
    big->set_size(kRemoteBlockingThreshold + 1);
    stream->Write(list);
    if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::ABORTED, "no file request");
    download_seen.push_back(req);

    DownloadFilesReply hashes;
    // Three hashes of 16 equal bytes, 'a', 'b' and 'c', at offsets 0, kBlockSize and 2 *
    // kBlockSize. The test tells them apart by their first byte.
    for (uint64_t i = 0; i < 3; ++i) {
      Block* b = hashes.mutable_block_reply()->add_blocks();
      b->set_syn(1);
      b->set_offset(i * kBlockSize);
      b->set_data(std::string(16, static_cast<char>('a' + i)));
    }
    stream->Write(hashes);
    if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::ABORTED, "no block request");
    download_seen.push_back(req);

    DownloadFilesReply data;
    // The request names blocks by their index in the hash list, so the offset is rebuilt from it:
    // asking for 0 and 2 gives offsets 0 and 2 * kBlockSize.
    for (uint32_t i : req.block_request().blocks()) {
      Block* b = data.mutable_data_reply()->add_data();
      b->set_syn(1);
      b->set_offset(i * kBlockSize);
      b->set_data("bytes");
    }
    stream->Write(data);
    return fail_with;
  }

 private:
  testing_backupservice::TestBackupService* const svc_;
};

// Implements two of the browse methods. ListBundles is left to the generated base class, which
// answers UNIMPLEMENTED, and the last test relies on that.
class FakeBrowse final : public DataBrowse::Service {
 public:
  explicit FakeBrowse(testing_backupservice::TestBackupService* svc) { svc->AddService(this); }

  grpc::Status ExtendBundle(grpc::ServerContext*, const ExtendBundleRequest*,
                            ExtendBundleReply*) override {
    return grpc::Status::OK;
  }
  grpc::Status DownloadFilesStatistics(grpc::ServerContext*,
                                       const DownloadFilesStatisticsRequest* req,
                                       DownloadFilesStatisticsReply* reply) override {
    // Counting the inclusions shows that the request's content arrived; the negative size shows
    // that a signed value comes back unchanged.
    reply->set_total_files(req->inclusions_size());
    reply->set_total_size(-1);
    return grpc::Status::OK;
  }
};

// Runs a real server for each test and gives it a client on a fresh channel. The fakes are
// members, so a test sets their fields before opening a stream and inspects them after it ends.
class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start().ok());
    channel_ = svc_.NewChannel();
    client_ = NewDataStorageClient(channel_);
  }
  // The fakes go before the service object does; stop serving them first.
  void TearDown() override { svc_.Shutdown(); }

  // A ClientContext serves a single call, so each stream gets its own. The 30-second deadline
  // turns a stream that would hang into a failed receive.
  static std::shared_ptr<grpc::ClientContext> StreamContext() {
    auto ctx = std::make_shared<grpc::ClientContext>();
    ctx->AddMetadata("storage-token", "tok");
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ctx;
  }

  // Declared ahead of the fakes because their initialisers register with it; members are
  // constructed in declaration order.
  testing_backupservice::TestBackupService svc_;
  FakeStorage storage_{&svc_};
  FakeBrowse browse_{&svc_};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<DataStorageClient> client_;
};

TEST_F(StorageClientTest, UnaryCallCarriesTheTokenAndGivesTheReply) {
  CreateBackupRequest req;
  req.add_volumes()->set_guid("vol-1");
  grpc::ClientContext ctx;
  ctx.AddMetadata("storage-token", "secret-token");
  auto reply = client_->CreateBackup(&ctx, req);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  // The test service records calls under the full method path, so this looks at what reached the
  // server rather than at what the client meant to send.
  const auto calls = svc_.Calls("/datatransport.DataStorage/CreateBackup");
  ASSERT_EQ(calls.size(), 1u);
  const auto token = calls[0].metadata.find("storage-token");
  ASSERT_NE(token, calls[0].metadata.end());
  EXPECT_EQ(token->second, "secret-token");
  EXPECT_EQ(reply->volume_backup_types().map().at("vol-1"), FULL);
  ASSERT_EQ(reply->capabilities_size(), 2);
  EXPECT_EQ(reply->capabilities(1), 5);  // an undeclared capability is passed on as it came
}

// Each code is injected as the server's answer, wrapped twice, and must then be claimed by its own
// recogniser and by no other.
TEST_F(StorageClientTest, ServiceCodesAreRecognisedByNumberThroughWraps) {
  struct Case {
    grpc::Status returned;
    bool (*recognise)(const base::Status&);
    bool ends_backup;
  };
  // CodeBusy appears a second time with different words, to show that the number decides and not
  // the text. Only the want-exit and finalized codes are marked as ending the backup.
  const Case cases[] = {
      {ErrCodeServerWantExit(), IsServerWantExit, true},
      {ErrCodeServerIsFixingImage(), IsServerIsFixingImage, false},
      {ErrCodeBusy(), IsBusy, false},
      {grpc::Status(CodeBusy, "any other words"), IsBusy, false},
      {ErrCodeNoStateFile(), IsNoStateFile, false},
      {ErrCodeNoStateFileInProgress(), IsNoStateFileInProgress, false},
      {ErrNtfsCorrupted(), IsNtfsCorrupted, false},
      {ErrCodeBackupFinalized(), IsBackupFinalized, true},
      {ErrCodeVolumeMetadataNotFound(), IsVolumeMetadataNotFound, false},
      {ErrCodeBundleInUse(), IsBundleInUse, false},
      {ErrCodeBundleNotFound(), IsBundleNotFound, false},
  };
  // Used to count matches per code. A new recogniser has to be listed here as well as in a case
  // above, or an overlap with the others goes unnoticed.
  bool (*const all[])(const base::Status&) = {
      IsServerWantExit,  IsServerIsFixingImage,    IsBusy,
      IsNoStateFile,     IsNoStateFileInProgress,  IsNtfsCorrupted,
      IsBackupFinalized, IsVolumeMetadataNotFound, IsBundleInUse,
      IsBundleNotFound};
  CreateBackupRequest req;
  req.add_volumes()->set_guid("vol-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.returned.error_message());
    // Queued again in every round, since each call is meant to meet its own case's fault.
    svc_.faults().Fail("/datatransport.DataStorage/CreateBackup", c.returned);
    grpc::ClientContext ctx;
    auto reply = client_->CreateBackup(&ctx, req);
    ASSERT_FALSE(reply.ok());
    // Two layers of added text, so the recognisers and GrpcMessage have to look through the wraps
    // to the server's own status.
    const base::Status wrapped =
        base::Wrap(base::Wrap(reply.status(), "failed to create backup"), "backup");
    EXPECT_TRUE(c.recognise(wrapped));
    int matches = 0;
    for (auto* is : all) matches += is(wrapped) ? 1 : 0;
    EXPECT_EQ(matches, 1);
    EXPECT_EQ(EndsBackup(wrapped), c.ends_backup);
    EXPECT_EQ(base::GrpcMessage(wrapped), c.returned.error_message());
  }
  // Pinned as literals: the loop compares the constants with themselves and would not notice a
  // changed text or number.
  EXPECT_EQ(ErrCodeServerWantExit().error_message(), "server wants to exit backup loop");
  EXPECT_EQ(ErrCodeBackupFinalized().error_code(), 1007);
  // Plain errors and standard codes match none.
  EXPECT_FALSE(EndsBackup(base::Status::Error("server wants to exit backup loop")));
  EXPECT_FALSE(IsBusy(base::FromGrpcStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"))));
}

// Sends on one thread and receives on another, which gRPC allows for one writer and one reader on
// the same stream.
TEST_F(StorageClientTest, SendFilesAcknowledgesEachBundleWhileTheSenderGoesOn) {
  auto stream = client_->SendFiles(StreamContext());
  ASSERT_TRUE(stream.ok());
  constexpr int kBundles = 20;
  std::thread sender([&] {
    for (int i = 0; i < kBundles; ++i) {
      SendFilesRequest req;
      req.set_volume_uuid("vol-" + std::to_string(i));
      ASSERT_TRUE((*stream)->Send(req).ok());
    }
    // Closing makes the server's Read return false. The handler then ends with OK, which the
    // receiving loop sees as the end of the stream.
    ASSERT_TRUE((*stream)->CloseSend().ok());
  });
  const Metadata header = (*stream)->Header();
  // Only EXPECT checks are used until the sender is joined. An ASSERT would return early and
  // destroy a joinable thread, which terminates the process.
  EXPECT_EQ(header.count("x-storage-node"), 1u);
  EXPECT_TRUE((*stream)->Trailer().empty()) << "no trailer before the end";
  int acks = 0;
  // Recv reports a normal end and a failure alike as a status that is not ok. It is kept so that
  // the two can be told apart after the loop.
  base::Status end;
  while (true) {
    auto reply = (*stream)->Recv();
    if (!reply.ok()) {
      end = reply.status();
      break;
    }
    ++acks;
  }
  sender.join();
  EXPECT_EQ(acks, kBundles);
  EXPECT_TRUE(base::Is(end, base::kEndOfStream)) << end.message();
  EXPECT_EQ((*stream)->Header(), header) << "asking again after the end is safe";
  const Metadata trailer = (*stream)->Trailer();
  ASSERT_EQ(trailer.count("x-bundles"), 1u);
  EXPECT_EQ(trailer.find("x-bundles")->second, "done");
  // Once ended, the stream keeps saying so.
  EXPECT_TRUE(base::Is((*stream)->Recv().status(), base::kEndOfStream));
  // The size is asserted first because an element is then read by index. Bundle 7 sitting in place
  // 7 shows that order was kept.
  ASSERT_EQ(storage_.files_seen.size(), static_cast<size_t>(kBundles));
  EXPECT_EQ(storage_.files_seen[7].volume_uuid(), "vol-7");
}

TEST_F(StorageClientTest, SendFilesEndsWithTheStoragesStopCode) {
  storage_.fail_with = ErrCodeServerWantExit();
  storage_.fail_send_files_after = 2;
  auto stream = client_->SendFiles(StreamContext());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->Send(SendFilesRequest()).ok());
  // Taking the first acknowledgement before sending again leaves nothing pending, so the next Recv
  // can only bring the stop code.
  ASSERT_TRUE((*stream)->Recv().ok());
  ASSERT_TRUE((*stream)->Send(SendFilesRequest()).ok());
  auto reply = (*stream)->Recv();
  ASSERT_FALSE(reply.ok());
  // A failing status must not look like a normal end, or a caller would take the stopped backup
  // for a finished one.
  EXPECT_FALSE(base::Is(reply.status(), base::kEndOfStream));
  EXPECT_TRUE(EndsBackup(base::Wrap(reply.status(), "failed to receive bundle acknowledgement")));
  EXPECT_EQ(base::GrpcMessage(reply.status()), "server wants to exit backup loop");
  // The stream is over: sending reports the end; the reason stays with the receiving side.
  EXPECT_TRUE(base::Is((*stream)->Send(SendFilesRequest()), base::kEndOfStream));
  EXPECT_TRUE(IsServerWantExit((*stream)->Recv().status()));
}

TEST_F(StorageClientTest, InvalidUTF8IsRefusedBeforeItLeaves) {
  auto stream = client_->SendFiles(StreamContext());
  ASSERT_TRUE(stream.ok());
  SendFilesRequest bad;
  // A lone 0xE9 byte is not valid UTF-8, which a protobuf string field requires.
  bad.add_content()->mutable_file()->set_name("caf\xe9");
  const base::Status refused = (*stream)->Send(bad);
  EXPECT_EQ(base::GrpcCode(refused), static_cast<int>(grpc::StatusCode::INTERNAL))
      << refused.message();
  // Bytes fields may hold anything; the stream goes on.
  SendFilesRequest good;
  good.add_content()->mutable_data()->set_data("\xe9\xff");
  ASSERT_TRUE((*stream)->Send(good).ok());
  ASSERT_TRUE((*stream)->Recv().ok());
  ASSERT_TRUE((*stream)->CloseSend().ok());
  EXPECT_TRUE(base::Is((*stream)->Recv().status(), base::kEndOfStream));
  // Only the good request was recorded, so the refused one never reached the server.
  ASSERT_EQ(storage_.files_seen.size(), 1u);
}

TEST_F(StorageClientTest, TelemetryPiecesArriveInOrderAndTheUploadEndsWithTheReply) {
  auto stream = client_->SendTelemetry(StreamContext());
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 3; ++i) {
    TelemetryRequest req;
    req.set_asset_id("asset");
    req.set_bundle_id("bundle");
    req.set_bundle_key("key");
    // The first two pieces are full size, filled with 'a' and 'b'; the last is 10 bytes of 'c',
    // since 'a' + 2 is 'c'.
    req.mutable_data()->set_data(std::string(i == 2 ? 10 : kTelemetryPieceSize, 'a' + i));
    ASSERT_TRUE((*stream)->Send(req).ok());
  }
  // Closes the sending side and then waits for the single reply, which the server gives only after
  // reading every piece.
  auto reply = (*stream)->CloseAndRecv();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  // The telemetry handler adds no initial metadata, unlike SendFiles.
  EXPECT_TRUE((*stream)->Header().empty());
  ASSERT_EQ(storage_.telemetry_seen.size(), 3u);
  for (const auto& r : storage_.telemetry_seen) {
    EXPECT_EQ(r.asset_id(), "asset");
    EXPECT_EQ(r.bundle_key(), "key");
  }
  EXPECT_EQ(storage_.telemetry_seen[2].data().data(), std::string(10, 'c'));
  EXPECT_FALSE((*stream)->CloseAndRecv().ok()) << "a second close has nothing to give";
}

// The fake reads the whole upload before it answers, so Send succeeds and the busy code appears
// only when the reply is asked for.
TEST_F(StorageClientTest, TelemetryFailureComesBackFromCloseAndRecv) {
  storage_.fail_with = ErrCodeBusy();
  auto stream = client_->SendTelemetry(StreamContext());
  ASSERT_TRUE(stream.ok());
  TelemetryRequest req;
  req.mutable_data()->set_data("zip");
  ASSERT_TRUE((*stream)->Send(req).ok());
  auto reply = (*stream)->CloseAndRecv();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(IsBusy(base::Wrap(reply.status(), "failed to upload telemetry")));
}

// gRPC aborts the whole process when a stream's sending side is closed twice; a caller that
// closes again (a clean-up path, CloseSend before CloseAndRecv) must get an answer instead.
TEST_F(StorageClientTest, ClosingTheSendingSideAgainIsHarmless) {
  auto files = client_->SendFiles(StreamContext());
  ASSERT_TRUE(files.ok());
  ASSERT_TRUE((*files)->Send(SendFilesRequest()).ok());
  ASSERT_TRUE((*files)->CloseSend().ok());
  EXPECT_TRUE((*files)->CloseSend().ok());
  ASSERT_TRUE((*files)->Recv().ok());
  EXPECT_TRUE(base::Is((*files)->Recv().status(), base::kEndOfStream));
  // Closing is still answered with ok after the end of the stream has been received.
  EXPECT_TRUE((*files)->CloseSend().ok());

  auto telemetry = client_->SendTelemetry(StreamContext());
  ASSERT_TRUE(telemetry.ok());
  TelemetryRequest req;
  req.mutable_data()->set_data("zip");
  ASSERT_TRUE((*telemetry)->Send(req).ok());
  ASSERT_TRUE((*telemetry)->CloseSend().ok());
  // The side is already closed here, so this call has to go straight to the reply without closing
  // it a second time.
  auto reply = (*telemetry)->CloseAndRecv();
  EXPECT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_TRUE((*telemetry)->CloseSend().ok());
  EXPECT_EQ(storage_.telemetry_seen.size(), 1u);
}

// Plays the client's part of the exchange. Each kind of reply decides the next request, and the
// server waits for the file request and the block request before going on.
TEST_F(StorageClientTest, DownloadExchangeRunsToTheEndOfTheStream) {
  auto stream = client_->DownloadFiles(StreamContext());
  ASSERT_TRUE(stream.ok());
  DownloadFilesRequest::FileSelection sel;
  sel.set_asset_id("asset");
  sel.add_includes("/");
  // With no first backup time given, the request still carries a fixed value in that field,
  // checked near the end of the test.
  ASSERT_TRUE((*stream)->Send(NewSelectionRequest(sel, std::nullopt)).ok());

  // Keeps the file list last handed to Start, so that later blocks, which carry only a number, can
  // be traced back to their file.
  DownloadBatches batches;
  uint64_t total_files = 0;
  std::vector<uint64_t> written;
  base::Status end;
  while (true) {
    auto reply = (*stream)->Recv();
    if (!reply.ok()) {
      end = reply.status();
      break;
    }
    switch (reply->content_case()) {
      case DownloadFilesReply::kStatsReply:
        total_files = reply->stats_reply().total_files();
        break;
      // The list is moved out of the reply, so it must not be read from there afterwards. The
      // server sends no hashes until the file request arrives.
      case DownloadFilesReply::kFileReply:
        (void)batches.Start(std::move(*reply->mutable_file_reply()));
        // The local copy is large enough for block mode.
        ASSERT_TRUE(
            (*stream)
                ->Send(batches.FileRequest([](const File&) { return kLocalBlockingThreshold + 1; }))
                .ok());
        break;
      case DownloadFilesReply::kBlockReply: {
        std::vector<uint32_t> wanted;
        const auto& blocks = reply->block_reply().blocks();
        // The position in the reply is what the block request carries. Hashes 'a' and 'c' differ
        // from 'b', so the request asks for 0 and 2.
        for (int i = 0; i < blocks.size(); ++i) {
          ASSERT_TRUE(batches.FileOf(blocks[i]).ok());
          if (blocks[i].data()[0] != 'b') wanted.push_back(i);  // block 1 matches the disk
        }
        ASSERT_TRUE((*stream)->Send(NewBlockRequest(wanted)).ok());
        break;
      }
      case DownloadFilesReply::kDataReply:
        for (const Block& b : reply->data_reply().data()) {
          auto file = batches.FileOf(b);
          ASSERT_TRUE(file.ok());
          EXPECT_EQ((*file)->name(), "disk.img");
          written.push_back(b.offset());
        }
        break;
      case DownloadFilesReply::CONTENT_NOT_SET:
        break;
    }
  }
  EXPECT_TRUE(base::Is(end, base::kEndOfStream)) << end.message();
  EXPECT_EQ(total_files, 2u);
  // Block 1 was not asked for, so its offset, kBlockSize, is missing between the two that were
  // written.
  EXPECT_EQ(written, (std::vector<uint64_t>{0, 2 * kBlockSize}));

  // Exactly three requests in order: the selection, the file request and the block request.
  ASSERT_EQ(storage_.download_seen.size(), 3u);
  EXPECT_EQ(storage_.download_seen[0].file_selections().asset_id(), "asset");
  EXPECT_EQ(storage_.download_seen[0].first_backup_time().seconds(), -62135596800);
  const auto& asked = storage_.download_seen[1].file_request().files();
  ASSERT_EQ(asked.size(), 1);  // the folder is never requested
  EXPECT_EQ(asked[0].file(), 1u);
  EXPECT_TRUE(asked[0].block());
  EXPECT_EQ(storage_.download_seen[2].block_request().blocks_size(), 2);
}

TEST_F(StorageClientTest, AbandonedOrCancelledStreamsEndWithoutHanging) {
  {
    // Opening sends nothing; dropping the stream cancels the call.
    auto stream = client_->SendFiles(StreamContext());
    ASSERT_TRUE(stream.ok());
  }
  // The handler counts requests it has read, so zero holds whether or not the call reached the
  // server before it was dropped.
  EXPECT_EQ(storage_.send_files_read.load(), 0);

  auto stream = client_->DownloadFiles(StreamContext());
  ASSERT_TRUE(stream.ok());
  std::thread canceller([&] {
    // Gives Recv time to start waiting, so that the cancel normally interrupts a blocked receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*stream)->Context()->TryCancel();
  });
  // The server waits for a selection that never comes; the receive ends with the cancel.
  auto reply = (*stream)->Recv();
  // Joined before the first ASSERT that follows, because returning with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(reply.ok());
  // CANCELLED shows that the cancel ended the call; running into the context's 30-second deadline
  // would give a different code.
  EXPECT_EQ(base::GrpcCode(reply.status()), static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(StorageClientTest, StreamsWorkUnderTheStreamTimeLimits) {
  auto opened = client_->SendFiles(StreamContext());
  ASSERT_TRUE(opened.ok());
  // A reference into the opened result, which therefore has to outlive every use of it below.
  auto& files = **opened;
  auto limited = sinkkit::NewClientTimeoutStream<SendFilesRequest, SendFilesReply>(
      base::Context::Background(), files.Context(), files.TakeRaw(),
      {sinkkit::WithStreamRecvTimeout(std::chrono::seconds(10))});
  // TakeRaw moved the underlying stream to the wrapper, so the first object refuses to send
  // instead of writing to a stream it gave away.
  EXPECT_TRUE(base::Is(files.Send(SendFilesRequest()), base::kInvalidArgument))
      << "the wrapper owns the call now";
  // Nobody has read the header yet; asking must not take the process down.
  EXPECT_TRUE(files.Header().empty());
  ASSERT_TRUE(limited->Send(SendFilesRequest()).ok());
  ASSERT_TRUE(limited->Recv().ok());
  EXPECT_TRUE(limited->Drain().ok());

  // A download whose storage never answers gives up after the receive limit.
  auto download = client_->DownloadFiles(StreamContext());
  ASSERT_TRUE(download.ok());
  auto stalled = sinkkit::NewClientTimeoutStream<DownloadFilesRequest, DownloadFilesReply>(
      base::Context::Background(), (*download)->Context(), (*download)->TakeRaw(),
      {sinkkit::WithStreamRecvTimeout(std::chrono::milliseconds(100))});
  // No selection is sent, so the handler stays in its first Read. The 100 ms limit runs out long
  // before the context's 30 seconds.
  EXPECT_TRUE(base::Is(stalled->Recv().status(), base::kDeadlineExceeded));
}

TEST_F(StorageClientTest, BrowseClientCallsByMethodPath) {
  auto browse = NewDataBrowseClient(channel_);
  grpc::ClientContext c1;
  auto extended = browse->ExtendBundle(&c1, ExtendBundleRequest());
  ASSERT_TRUE(extended.ok());
  // An empty reply takes no bytes on the wire, so zero means that nothing was added to it.
  EXPECT_EQ(extended->ByteSizeLong(), 0u);

  grpc::ClientContext c2;
  DownloadFilesStatisticsRequest req;
  req.add_inclusions("/a");
  req.add_inclusions("/b");
  auto stats = browse->DownloadFilesStatistics(&c2, req);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(svc_.Calls("/datatransport.DataBrowse/DownloadFilesStatistics").size(), 1u);
  // Two inclusions were sent, and the fake returns their count.
  EXPECT_EQ(stats->total_files(), 2);
  EXPECT_EQ(stats->total_size(), -1);

  // A method the server does not implement fails with no reply.
  grpc::ClientContext c3;
  auto bundles = browse->ListBundles(&c3, ListBundlesRequest());
  ASSERT_FALSE(bundles.ok());
  EXPECT_EQ(base::GrpcCode(bundles.status()), static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
}

}  // namespace
}  // namespace datatransport
