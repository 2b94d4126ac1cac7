// The send stage against the test storage in sink mode (requests checked, counted and
// acknowledged, nothing kept) over loopback TLS, next to a plain gRPC stream that writes the same
// 2 MiB requests with no limit on the requests in flight and reads the replies beside, and the
// same plain stream fed the requests' wire bytes made once, with every block's data lent to gRPC
// rather than copied by serialisation.
//
//   build/<dir>/bench/agent_tasks/agent_tasks_send_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/agent/tasks/helpers/clients.h"
#include "pkg/agent/tasks/send_pipe.h"
#include "pkg/common/call_context.h"
#include "pkg/datatransport/datatransport.grpc.pb.h"
#include "pkg/security/rsa.h"
#include "pkg/tree/block.h"
#include "testing/backupservice/fake_backup_service.h"
#include "testing/backupservice/storage_service.h"
#include "testing/util/temp_dir.h"

namespace agent::tasks {
namespace {

namespace dt = datatransport;
namespace tb = testing_backupservice;

// Sends the same prepared requests to an in-process storage service in three ways and checks that
// each bundle is answered. The first benchmark to run sets up one shared environment: it starts
// the service, enrols an asset, opens a backup and builds the requests. The others reuse it, and
// each looks at its error text before anything else. The send stage gets the requests through a
// queue, while the two plain streams share one write-and-read helper and differ only in message
// type. All three report the serialised size of the requests, so their rates can be compared.
constexpr int kBundles = 32;         // per iteration: 64 MiB of block data
constexpr int kBlocksPerBundle = 8;  // 8 x 256 KiB = 2 MiB

// A started test service with an open backup, and the requests to send. Made once; never torn
// down (the process ends with the benchmarks).
struct Env {
  testing_util::TempDir dir;
  std::unique_ptr<tb::StorageService> storage;
  tb::FakeBackupService svc;
  std::unique_ptr<helpers::ServiceClientCreator> factory;
  // The asset id comes from registration, and the backup id and storage token from the commander's
  // approval. The requests carry both ids, and each stream needs the token.
  std::string asset, backup, token;
  std::vector<std::shared_ptr<dt::SendFilesRequest>> requests;
  std::string error;  // set when the set-up failed
};

// The calls build on each other: registering gives the asset id, which the factory needs before
// the commander client authorises, and the approval then gives the backup id and token for the
// storage calls. It returns a valid pointer even on failure, with the error text set and no
// requests built.
Env* MakeEnv() {
  auto* env = new Env();
  // Returns the environment itself, so that a failing step can record its message and leave in one
  // statement.
  auto fail = [&](const std::string& what, const base::Status& s) {
    env->error = what + ": " + s.message();
    return env;
  };
  // The service keeps a pointer to the token store inside env->svc. That holds because the
  // environment is on the heap, is never moved and is never freed.
  auto storage = tb::StorageService::Create(
      {.data_dir = env->dir.Path("storage"), .tokens = &env->svc.storage_tokens(), .sink = true});
  if (!storage.ok()) return fail("storage", storage.status());
  env->storage = std::move(*storage);
  env->svc.AddStorageService(env->storage.get());
  if (auto s = env->svc.Start(); !s.ok()) return fail("start", s);
  const std::string ca = env->dir.Path("ca.pem");
  if (auto s = env->svc.server().WriteCaFile(ca); !s.ok()) return fail("ca", s);
  const auto key = security::GenerateRsaPrivateKey();
  if (!key.ok()) return fail("key", key.status());
  env->factory = helpers::CreateGRPCServiceClientCreator(
      {helpers::WithAuth({}), helpers::WithCACertificates(ca)});
  env->factory->SetPrivateKey(*key);

  auto reg = env->factory->CreateRegistrationClient(env->svc.Address(tb::Side::kRegistration));
  if (!reg.ok()) return fail("registration client", reg.status());
  registerrpc::RegisterRequest enrol;
  // The factory holds the private key, and the service gets the public half of the same pair.
  enrol.set_public_key(security::EncodeRsaPublicKey(key->PublicKey()));
  enrol.set_asset_name("bench");
  common::CallContext enrol_call(base::Context{});
  auto enrolled = (*reg)->Register(enrol_call.get(), enrol);
  if (!enrolled.ok()) return fail("register", enrolled.status());
  env->asset = enrolled->asset_id();
  env->factory->SetAssetID(env->asset);

  auto commander = env->factory->CreateCommanderClient(env->svc.Address(tb::Side::kCommander));
  if (!commander.ok()) return fail("commander client", commander.status());
  auto authorized = (*commander)->Authorize(base::Context{});
  if (!authorized.ok()) return fail("authorize", authorized.status());
  controlrpc::CreateBackupRequest create;
  create.set_backup_policy_hash("bench");
  common::CallContext create_call(*authorized);
  auto approval = (*commander)->CreateBackup(create_call.get(), create);
  if (!approval.ok()) return fail("approval", approval.status());
  env->backup = approval->backup_id();
  env->token = approval->access_token();

  auto client = env->factory->CreateStorageClient(env->svc.Address(tb::Side::kStorage));
  if (!client.ok()) return fail("storage client", client.status());
  // Both storage calls below run under a context that carries the token from the approval.
  const base::Context with_token = common::AddStorageTokenToContext(base::Context{}, env->token);
  dt::CreateBackupRequest open;
  open.set_key("data-key");
  open.set_asset_uuid(env->asset);
  open.set_backup_uuid(env->backup);
  // The volume name, data key and both ids must be the same here as in the requests built below,
  // which refer to this open backup.
  open.add_volumes()->set_guid("vol-1");
  common::CallContext open_call(with_token);
  if (auto r = (*client)->CreateBackup(open_call.get(), open); !r.ok()) {
    return fail("storage backup", r.status());
  }
  dt::UpdateVolumeHashRequest stamp;
  stamp.set_backup_uuid(env->backup);
  auto* v = stamp.add_volumes();
  v->set_guid("vol-1");
  v->set_hash("stamp");
  common::CallContext stamp_call(with_token);
  if (auto r = (*client)->UpdateVolumeHash(stamp_call.get(), stamp); !r.ok()) {
    return fail("stamp", r.status());
  }

  const std::string block(tree::NODE_BLOCK_SIZE, 'x');
  // Each request has nine content entries, one file header and eight blocks. The file size is 8 *
  // 262144 = 2097152 bytes and matches the blocks that follow, with offsets from 0 to 1835008.
  for (int i = 0; i < kBundles; ++i) {
    auto req = std::make_shared<dt::SendFilesRequest>();
    req->set_backup_uuid(env->backup);
    req->set_volume_uuid("vol-1");
    req->set_key("data-key");
    req->set_asset_uuid(env->asset);
    auto* file = req->add_content()->mutable_file();
    file->set_name("f" + std::to_string(i));
    file->set_path(".");
    file->set_size(uint64_t{kBlocksPerBundle} * tree::NODE_BLOCK_SIZE);
    file->set_isnormalizedpath(true);
    for (int b = 0; b < kBlocksPerBundle; ++b) {
      auto* data = req->add_content()->mutable_data();
      data->set_offset(uint64_t(b) * tree::NODE_BLOCK_SIZE);
      data->set_data(block);
    }
    env->requests.push_back(std::move(req));
  }
  return env;
}

Env& GetEnv() {
  // Set-up runs once, on the first call. A failed one is not tried again, so each benchmark then
  // skips with the same message.
  static Env* env = MakeEnv();
  return *env;
}

// Counts the bytes of one iteration as serialised, so names, ids and framing are included and the
// sum is a little above 64 MiB.
int64_t RequestBytes(const Env& env) {
  int64_t n = 0;
  for (const auto& r : env.requests) n += static_cast<int64_t>(r->ByteSizeLong());
  return n;
}

void BM_SendStage(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const std::string storage_host = env.svc.Address(tb::Side::kStorage);
  const std::string commander_host = env.svc.Address(tb::Side::kCommander);
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context{});
    base::TaskGroup wg;
    auto input = std::make_shared<BundleQueue>(kInvalidateQueueSize);
    auto out = createSendPipe(
        ctx, cancel, wg, input, env.backup, env.token, storage_host, commander_host, *env.factory,
        nullptr,
        [](const base::Context&, const std::string& token, const std::string&,
           helpers::CommanderClient&) { return base::Result<std::string>(token); },
        nullptr);
    if (!out.ok()) {
      state.SkipWithError(out.status().message().c_str());
      return;
    }
    // The feeder runs in the group so that this thread can count the output meanwhile. A failed
    // send stops the loop, but the input is still closed, or the stage would wait for more. It
    // returns OK even then, and the lost bundles show in the count below.
    wg.Go([&, ctx = ctx](const base::Context&) {
      for (int i = 0; i < kBundles; ++i) {
        auto b = std::make_shared<Bundle>();
        b->ID = static_cast<uint64_t>(i);
        // Only the pointer is shared, so the iterations send the same request objects without
        // copying or rebuilding them.
        b->Serialized = env.requests[i];
        if (!input->Send(ctx, std::move(b)).ok()) break;
      }
      input->Close();
      return base::OkStatus();
    });
    int acked = 0;
    while ((*out)->Recv().has_value()) ++acked;
    (void)wg.Wait();  // the stage reports through its output
    if (acked != kBundles) {
      state.SkipWithError("not every bundle was acknowledged");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * RequestBytes(env));
}
BENCHMARK(BM_SendStage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes `messages` on `stream` while a thread reads the replies, then finishes it. False, with the
// benchmark skipped, unless the stream ended OK with one reply per bundle.
template <typename W>
bool WriteAll(benchmark::State& state, grpc::ClientReaderWriter<W, dt::SendFilesReply>& stream,
              const std::vector<const W*>& messages, const std::string& what) {
  int replies = 0;
  // Replies are read while the requests are written. If nobody read them, flow control could in
  // the end stall both sides. The counter needs no lock, because only this thread changes it and
  // it is looked at after the join.
  std::thread reader([&] {
    dt::SendFilesReply reply;
    while (stream.Read(&reply)) ++replies;
  });
  for (const W* m : messages) {
    // A false result means that the stream is already broken. The reason comes from Finish, so the
    // code goes on to it instead of returning here.
    if (!stream.Write(*m)) break;
  }
  stream.WritesDone();
  reader.join();
  const grpc::Status s = stream.Finish();
  // The count matters as well as the status, since a stream can end OK after fewer replies than
  // bundles.
  if (s.ok() && replies == kBundles) return true;
  state.SkipWithError((what + s.error_message()).c_str());
  return false;
}

void BM_RawTlsStream(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  auto stub =
      dt::DataStorage::NewStub(env.svc.server().NewChannel(env.svc.Address(tb::Side::kStorage)));
  std::vector<const dt::SendFilesRequest*> requests;
  for (const auto& req : env.requests) requests.push_back(req.get());
  for (auto _ : state) {
    // A ClientContext serves one call only, so each iteration makes its own, and the metadata has
    // to be added before the call starts. The stub and its channel are kept across iterations.
    grpc::ClientContext call;
    call.AddMetadata("storage-token", env.token);
    auto stream = stub->SendFiles(&call);
    if (!WriteAll(state, *stream, requests, "raw stream failed: ")) return;
  }
  state.SetBytesProcessed(state.iterations() * RequestBytes(env));
}
BENCHMARK(BM_RawTlsStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The wire bytes of `req` as protobuf writes them (fields in number order: 1-4, the content, 6),
// with the data of every block of at least 4 KiB a slice over the request's own string: the
// slices keep the request alive.
grpc::ByteBuffer WireBytes(const std::shared_ptr<const dt::SendFilesRequest>& req) {
  std::vector<grpc::Slice> slices;
  std::string pending;
  // Writes seven bits at a time, lowest first, with the top bit set on all but the last byte. A
  // length of 262144 becomes 80 80 10 in hex.
  const auto varint = [&pending](uint64_t v) {
    while (v >= 0x80) {
      pending.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    pending.push_back(static_cast<char>(v));
  };
  // Copies the gathered bytes into a slice of their own. It has to run before a block's slice is
  // added, because the order of the slices is the order on the wire.
  const auto flush = [&] {
    if (!pending.empty()) slices.emplace_back(pending);
    pending.clear();
  };
  // A message with just these four fields gives the bytes that come before the content, and leaves
  // out empty fields just as the full request would.
  dt::SendFilesRequest fields;
  fields.set_backup_uuid(req->backup_uuid());
  fields.set_volume_uuid(req->volume_uuid());
  fields.set_key(req->key());
  fields.set_asset_uuid(req->asset_uuid());
  pending = fields.SerializeAsString();
  for (const auto& c : req->content()) {
    if (!c.has_data() || c.data().data().size() < 4096) {
      // A tag is the field number shifted left by three plus the wire type, so field 5 with type 2
      // gives 42, or 0x2a.
      pending.push_back(0x2a);  // content, length-delimited
      varint(c.ByteSizeLong());
      pending += c.SerializeAsString();
      continue;
    }
    const dt::Block& b = c.data();
    // Holds the block's fields that precede its data. Only syn, offset and data are written by
    // this path, so a block with any other field set would not match its stated length.
    dt::Block head;
    head.set_syn(b.syn());
    head.set_offset(b.offset());
    const std::string head_bytes = head.SerializeAsString();
    pending.push_back(0x2a);
    // Both lengths cover the whole nested message, including the data that follows as a separate
    // slice. For 256 KiB the data field alone adds 1 + 3 + 262144 = 262148 bytes.
    varint(c.ByteSizeLong());
    pending.push_back(0x12);  // Content.data, length-delimited
    varint(b.ByteSizeLong());
    pending += head_bytes;
    pending.push_back(0x1a);  // Block.data, length-delimited
    varint(b.data().size());
    flush();
    // Each lent slice owns a heap-allocated shared_ptr, which gRPC passes to the deleter when the
    // slice's last reference goes. The request must not be changed while such slices exist,
    // because they point into its string.
    auto* keep = new std::shared_ptr<const dt::SendFilesRequest>(req);
    slices.emplace_back(
        const_cast<char*>(b.data().data()), b.data().size(),
        [](void* p) { delete static_cast<std::shared_ptr<const dt::SendFilesRequest>*>(p); }, keep);
  }
  // Zero is the default and is left out of the wire form, so the field is written only when set.
  // Its number, 6, puts it after the content.
  if (req->backup_size_max() != 0) {
    pending.push_back(0x30);
    varint(req->backup_size_max());
  }
  flush();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string Flat(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  (void)bb.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

void BM_RawTlsStreamPreSerialized(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<grpc::ByteBuffer> wire;
  for (const auto& req : env.requests) {
    wire.push_back(WireBytes(req));
    // Compares the hand-made bytes with protobuf's own before any timing, so a change to the
    // message definition that WireBytes does not follow skips the benchmark.
    if (Flat(wire.back()) != req->SerializeAsString()) {
      state.SkipWithError("the wire bytes differ from the request's serialisation");
      return;
    }
  }
  std::vector<const grpc::ByteBuffer*> messages;
  // The addresses are taken once the vector is complete, since a later push_back could move its
  // elements.
  for (const auto& bytes : wire) messages.push_back(&bytes);
  auto channel = env.svc.server().NewChannel(env.svc.Address(tb::Side::kStorage));
  // The generated stub accepts only SendFilesRequest, so the method is described by hand and the
  // stream is made through gRPC's internal factory, with ByteBuffer as the request type. Replies
  // are still parsed as usual.
  const grpc::internal::RpcMethod method("/datatransport.DataStorage/SendFiles",
                                         grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  for (auto _ : state) {
    grpc::ClientContext call;
    call.AddMetadata("storage-token", env.token);
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, dt::SendFilesReply>> stream(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, dt::SendFilesReply>::Create(
            channel.get(), method, &call));
    if (!WriteAll(state, *stream, messages, "pre-serialised stream failed: ")) return;
  }
  state.SetBytesProcessed(state.iterations() * RequestBytes(env));
}
BENCHMARK(BM_RawTlsStreamPreSerialized)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace agent::tasks
