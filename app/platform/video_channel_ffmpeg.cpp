/*
 * Probes and transcodes video and encodes voice recordings with FFmpeg, blocking the calling
 * thread and throwing VideoWorkError on failure. compress takes packets through demuxer, decoder,
 * scaler or resampler, encoder and MP4 muxer; sound also passes a FIFO that cuts it into frames of
 * the encoder's size. encodeVoice feeds raw PCM into the same sound stages, without a decoder.
 * Both must add their streams before the header is written, then flush the stages in pipeline
 * order and write the trailer. State is local to each call and released by destructors when a step
 * throws; the FFmpeg log level is process-wide.
 */
#include "platform/video_channel_ffmpeg.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QTransform>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace pelk::video {
namespace {

// Demuxers of real video files. Playlists and concatenation demuxers can pull in other
// files or URLs, so they are never used on an outside file.
constexpr const char* kDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,flv,ogg,asf,mpeg";
constexpr int kThumbSide = 320;
constexpr int kThumbQuality = 70;
constexpr int kMaxSide = 16384;

// The guards from here to Fifo each own one FFmpeg object and free it on every way out, exceptions
// included. A copy would free the same pointer again, so they are passed by reference. When
// avformat_open_input fails it frees the context and nulls p, which leaves nothing to close here.
struct FormatIn {
  AVFormatContext* p = nullptr;
  ~FormatIn() { avformat_close_input(&p); }
};
struct FormatOut {
  AVFormatContext* p = nullptr;
  // The file has to be closed while the context that holds pb still exists. A run that succeeds
  // closes it itself to see the error; avio_closep nulls pb, so it is not closed twice.
  ~FormatOut() {
    if (!p) return;
    if (p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
struct CodecCtx {
  AVCodecContext* p = nullptr;
  ~CodecCtx() { avcodec_free_context(&p); }
};
struct Frame {
  AVFrame* p = av_frame_alloc();
  ~Frame() { av_frame_free(&p); }
};
struct Packet {
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
struct Scaler {
  SwsContext* p = nullptr;
  ~Scaler() { sws_freeContext(p); }
};
struct Resampler {
  SwrContext* p = nullptr;
  ~Resampler() { swr_free(&p); }
};
struct Fifo {
  AVAudioFifo* p = nullptr;
  ~Fifo() {
    if (p) av_audio_fifo_free(p);
  }
};

[[noreturn]] void fail(const char* text) { throw VideoWorkError(text); }

// FFmpeg reports errors as negative codes, so zero and positive results pass. The code itself is
// dropped; the exception carries just the text.
void check(int rc, const char* text) {
  if (rc < 0) fail(text);
}

// With the prefix, a name such as "a:b.mp4" is not taken for a protocol called "a". It also
// matches the protocol whitelist in openInput.
QByteArray fileUrl(const QString& path) { return "file:" + QFile::encodeName(path); }

// The log level is global to the FFmpeg libraries and several workers may get here at once, hence
// call_once.
void quietLogs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

void openInput(FormatIn& in, const QString& path) {
  quietLogs();
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", kDemuxers, 0);
  const int rc = avformat_open_input(&in.p, fileUrl(path).constData(), nullptr, &opts);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed before
  // check can throw.
  av_dict_free(&opts);
  check(rc, "Не удалось открыть видео");
  check(avformat_find_stream_info(in.p, nullptr), "Не удалось прочитать видео");
}

// Degrees clockwise the picture is turned when shown: 0, 90, 180 or 270.
int rotationOf(const AVStream* st) {
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A display matrix is nine 32-bit integers, 36 bytes; anything shorter counts as no rotation.
  if (!m || size < 9 * sizeof(int32_t)) return 0;
  // FFmpeg gives the angle counterclockwise, hence the minus. A degenerate matrix gives NaN, which
  // the next line turns into 0.
  const double angle = -av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (!std::isfinite(angle)) return 0;
  // Rounds to the nearest quarter turn: 88 becomes 90, and -90 becomes 270 through the return
  // below.
  int r = int(std::lround(angle / 90.0)) * 90 % 360;
  return r < 0 ? r + 360 : r;
}

void openDecoder(CodecCtx& ctx, const AVStream* st) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) fail("Нет декодера для этого видео");
  ctx.p = avcodec_alloc_context3(codec);
  if (!ctx.p) fail("Не хватило памяти");
  check(avcodec_parameters_to_context(ctx.p, st->codecpar), "Не удалось прочитать видео");
  // Decoded frames then carry stamps in stream ticks, and pushAudio reads this field back to
  // rescale them.
  ctx.p->pkt_timebase = st->time_base;
  // Zero lets FFmpeg choose the number of threads. A decoder with frame threads holds several
  // frames back, so callers must flush it to get the last ones.
  ctx.p->thread_count = 0;
  check(avcodec_open2(ctx.p, codec, nullptr), "Нет декодера для этого видео");
}

// Seconds, from the container's length (in AV_TIME_BASE units) or else the stream's own (in its
// ticks). Zero means unknown, and compress then reports no progress.
double durationOf(const AVFormatContext* ic, const AVStream* st) {
  if (ic->duration > 0) return double(ic->duration) / AV_TIME_BASE;
  if (st->duration > 0) return st->duration * av_q2d(st->time_base);
  return 0;
}

QByteArray thumbOf(const AVFrame* f, int rotation) {
  // Never enlarges: 1280x640 gives 0.25 and so 320x160, while a 200x100 frame keeps its size. The
  // floor of 1 below matters for thin strips: 10000x16 would otherwise get height 0.
  const double scale = std::min(1.0, double(kThumbSide) / std::max(f->width, f->height));
  const int w = std::max(1, int(f->width * scale));
  const int h = std::max(1, int(f->height * scale));
  Scaler sws;
  sws.p = sws_getContext(f->width, f->height, AVPixelFormat(f->format), w, h, AV_PIX_FMT_RGB24,
                         SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws.p) return {};
  QImage image(w, h, QImage::Format_RGB888);
  uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
  // QImage pads each row to a multiple of four bytes: 319 pixels need 957 bytes but take 960. A
  // stride of three times the width would skew the picture.
  int stride[4] = {int(image.bytesPerLine()), 0, 0, 0};
  sws_scale(sws.p, f->data, f->linesize, 0, f->height, dst, stride);
  if (rotation) image = image.transformed(QTransform().rotate(rotation));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPEG", kThumbQuality)) return {};
  return jpeg;
}

// Prefers x264, then whichever H.264 encoder FFmpeg finds first, then MPEG-4 Part 2. The result is
// null when none of them is there.
const AVCodec* h264Encoder() {
  if (auto c = avcodec_find_encoder_by_name("libx264")) return c;
  if (auto c = avcodec_find_encoder(AV_CODEC_ID_H264)) return c;
  return avcodec_find_encoder(AV_CODEC_ID_MPEG4);
}

// Sends one frame (or the flush, for nullptr) to an encoder and writes what comes out.
void encode(AVCodecContext* enc, const AVFrame* frame, AVFormatContext* oc, AVStream* os) {
  // A null frame starts draining, after which the encoder accepts no more frames, so the flush
  // must be the last call for that encoder.
  check(avcodec_send_frame(enc, frame), "Не удалось сжать видео");
  Packet pkt;
  for (;;) {
    const int rc = avcodec_receive_packet(enc, pkt.p);
    // EAGAIN means the encoder wants another frame first, EOF that the flush is complete. One
    // frame may yield no packet or several.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    check(rc, "Не удалось сжать видео");
    // The muxer may change the stream's time base while writing the header, so it is read from the
    // stream at this point and not assumed equal to the encoder's.
    av_packet_rescale_ts(pkt.p, enc->time_base, os->time_base);
    pkt.p->stream_index = os->index;
    // This call takes over the packet's data and leaves the packet blank, ready for the next
    // round.
    check(av_interleaved_write_frame(oc, pkt.p), "Не удалось записать видео");
  }
}

// Sound state for compress and encodeVoice; the latter leaves inIndex and dec unset. nextPts
// counts samples at the encoder's rate and has no value until the first pushAudio.
struct AudioPath {
  int inIndex = -1;
  CodecCtx dec;
  CodecCtx enc;
  Resampler swr;
  Fifo fifo;
  AVStream* out = nullptr;
  int64_t nextPts = AV_NOPTS_VALUE;
};

// inIndex is set as the very last step, so a non-negative value means the whole path is ready;
// compress tests that and not the result. A missing sound stream, decoder or AAC encoder yields a
// silent video, while a failure after those throws and ends the job.
bool setUpAudio(AudioPath& a, AVFormatContext* ic, AVFormatContext* oc) {
  const int idx = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return false;
  try {
    openDecoder(a.dec, ic->streams[idx]);
  } catch (const VideoWorkError&) {
    return false;  // the video goes without its sound rather than not at all
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return false;
  // Some files give a channel count without saying which speaker each channel is for. The
  // resampler needs a real layout, so the default for that count is assumed, or mono when the
  // count is missing too.
  if (a.dec.p->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = a.dec.p->ch_layout.nb_channels;
    av_channel_layout_uninit(&a.dec.p->ch_layout);
    av_channel_layout_default(&a.dec.p->ch_layout, n > 0 ? n : 1);
  }
  a.enc.p = avcodec_alloc_context3(codec);
  if (!a.enc.p) fail("Не хватило памяти");
  // Mono stays mono; anything wider is mixed down to stereo, so six channels become two.
  const int channels = std::min(2, std::max(1, a.dec.p->ch_layout.nb_channels));
  av_channel_layout_default(&a.enc.p->ch_layout, channels);
  // The source's rate is kept if the encoder lists it, otherwise 48000 is used and the resampler
  // converts.
  int rate = 48000;
  for (const int* r = codec->supported_samplerates; r && *r; ++r) {
    if (*r == a.dec.p->sample_rate) rate = *r;
  }
  a.enc.p->sample_rate = rate;
  a.enc.p->sample_fmt = AV_SAMPLE_FMT_FLTP;
  a.enc.p->bit_rate = channels == 1 ? 64000 : 96000;
  a.enc.p->time_base = AVRational{1, rate};
  // Has to be set before the encoder is opened: MP4 keeps the codec setup in the file header and
  // not in the packets.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) a.enc.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(a.enc.p, codec, nullptr), "Не удалось сжать звук");
  check(swr_alloc_set_opts2(&a.swr.p, &a.enc.p->ch_layout, a.enc.p->sample_fmt, rate,
                            &a.dec.p->ch_layout, a.dec.p->sample_fmt, a.dec.p->sample_rate, 0,
                            nullptr),
        "Не удалось сжать звук");
  check(swr_init(a.swr.p), "Не удалось сжать звук");
  // 4096 samples is just the starting size; the FIFO grows when a write needs more.
  a.fifo.p = av_audio_fifo_alloc(a.enc.p->sample_fmt, channels, 4096);
  if (!a.fifo.p) fail("Не хватило памяти");
  a.out = avformat_new_stream(oc, nullptr);
  if (!a.out) fail("Не хватило памяти");
  check(avcodec_parameters_from_context(a.out->codecpar, a.enc.p), "Не удалось сжать звук");
  a.out->time_base = a.enc.p->time_base;
  a.inIndex = idx;
  return true;
}

// Encodes whole encoder frames from the FIFO; all that is left when flushing.
void drainAudio(AudioPath& a, AVFormatContext* oc, bool flush) {
  // Encoders that take any number of samples report 0, and 1024 is used for them. With 1024 and
  // 2,500 samples queued, two frames go out and 452 samples wait; a flush sends those as a short
  // last frame.
  const int frameSize = a.enc.p->frame_size > 0 ? a.enc.p->frame_size : 1024;
  while (av_audio_fifo_size(a.fifo.p) >= frameSize || (flush && av_audio_fifo_size(a.fifo.p) > 0)) {
    const int n = std::min(frameSize, av_audio_fifo_size(a.fifo.p));
    Frame f;
    f.p->nb_samples = n;
    f.p->format = a.enc.p->sample_fmt;
    f.p->sample_rate = a.enc.p->sample_rate;
    check(av_channel_layout_copy(&f.p->ch_layout, &a.enc.p->ch_layout), "Не хватило памяти");
    check(av_frame_get_buffer(f.p, 0), "Не хватило памяти");
    if (av_audio_fifo_read(a.fifo.p, reinterpret_cast<void**>(f.p->data), n) < n) fail("Не удалось сжать звук");
    f.p->pts = a.nextPts;
    a.nextPts += n;
    encode(a.enc.p, f.p, oc, a.out);
  }
}

// Resamples a decoded frame (or what the resampler holds, for nullptr) into the FIFO.
void pushAudio(AudioPath& a, const AVFrame* in, int64_t startPts) {
  // Only the first frame's stamp sets the clock; after that drainAudio counts samples. Sound that
  // begins 90000 ticks of 1/90000 s after the start gets 48000 at 48 kHz, and sound from before
  // the start is moved to 0.
  if (in && a.nextPts == AV_NOPTS_VALUE) {
    const int64_t pts = in->best_effort_timestamp;
    // The PCM frames of encodeVoice carry no stamp and so start at 0. That also keeps this
    // expression off a.dec.p, which is null there.
    a.nextPts = pts == AV_NOPTS_VALUE
                    ? 0
                    : std::max<int64_t>(0, av_rescale_q(pts - startPts, a.dec.p->pkt_timebase,
                                                        a.enc.p->time_base));
  }
  if (a.nextPts == AV_NOPTS_VALUE) a.nextPts = 0;
  // An upper bound that includes samples the resampler still holds from earlier calls; swr_convert
  // returns the real count.
  const int room = swr_get_out_samples(a.swr.p, in ? in->nb_samples : 0);
  if (room <= 0) return;
  uint8_t** buffers = nullptr;
  int linesize = 0;
  check(av_samples_alloc_array_and_samples(&buffers, &linesize, a.enc.p->ch_layout.nb_channels, room,
                                           a.enc.p->sample_fmt, 0),
        "Не хватило памяти");
  const int got = swr_convert(a.swr.p, buffers, room, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr,
                              in ? in->nb_samples : 0);
  int rc = got;
  if (got > 0) rc = av_audio_fifo_write(a.fifo.p, reinterpret_cast<void**>(buffers), got);
  // Both the samples and the pointer array are freed before check, which may throw.
  av_freep(&buffers[0]);
  av_freep(&buffers);
  check(rc, "Не удалось сжать звук");
}

struct VideoPath {
  int inIndex = -1;
  CodecCtx dec;
  CodecCtx enc;
  Scaler sws;
  int swsW = 0, swsH = 0, swsFmt = -1;
  AVStream* out = nullptr;
  int64_t lastPts = AV_NOPTS_VALUE;
};

void encodeVideoFrame(VideoPath& v, const AVFrame* in, int64_t startPts, AVFormatContext* oc) {
  // Frame size or pixel format can change in mid-stream. The scaler is rebuilt for the new input,
  // while the encoder's size stays fixed.
  if (!v.sws.p || v.swsW != in->width || v.swsH != in->height || v.swsFmt != in->format) {
    sws_freeContext(v.sws.p);
    v.sws.p = sws_getContext(in->width, in->height, AVPixelFormat(in->format), v.enc.p->width,
                             v.enc.p->height, v.enc.p->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!v.sws.p) fail("Не удалось сжать видео");
    v.swsW = in->width;
    v.swsH = in->height;
    v.swsFmt = in->format;
  }
  int64_t pts = in->best_effort_timestamp;
  // Stamps are moved so that the file's start becomes 0: with startPts 126000, a frame at 129000
  // gets 3000. A frame without a stamp goes one tick after the last.
  pts = pts == AV_NOPTS_VALUE ? (v.lastPts == AV_NOPTS_VALUE ? 0 : v.lastPts + 1) : pts - startPts;
  // Encoders need strictly rising stamps, so after 3000 a second 3000 or a 2900 is dropped.
  if (v.lastPts != AV_NOPTS_VALUE && pts <= v.lastPts) return;  // repeated or reordered stamp
  v.lastPts = pts;
  Frame out;
  out.p->format = v.enc.p->pix_fmt;
  out.p->width = v.enc.p->width;
  out.p->height = v.enc.p->height;
  check(av_frame_get_buffer(out.p, 0), "Не хватило памяти");
  sws_scale(v.sws.p, in->data, in->linesize, 0, in->height, out.p->data, out.p->linesize);
  out.p->pts = pts;
  encode(v.enc.p, out.p, oc, v.out);
}

}  // namespace

QString videoEncoderName() {
  const AVCodec* c = h264Encoder();
  return c ? QString::fromLatin1(c->name) : QString();
}

// A file that cannot be opened or has no video stream throws; trouble with decoding only leaves
// thumb empty.
ProbeResult probe(const QString& path) {
  FormatIn in;
  openInput(in, path);
  const int idx = av_find_best_stream(in.p, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0) fail("В файле нет видео");
  AVStream* st = in.p->streams[idx];
  const int rotation = rotationOf(st);
  ProbeResult r;
  r.width = st->codecpar->width;
  r.height = st->codecpar->height;
  // The codec parameters hold the stored size: 1920x1080 with a quarter turn is shown as
  // 1080x1920.
  if (rotation == 90 || rotation == 270) std::swap(r.width, r.height);
  r.seconds = durationOf(in.p, st);

  // The first frame, for the thumbnail; a video whose frames cannot be decoded has none.
  CodecCtx dec;
  try {
    openDecoder(dec, st);
  } catch (const VideoWorkError&) {
    return r;
  }
  Packet pkt;
  Frame frame;
  bool flushing = false;
  // The limit counts packets of the video stream; those of other streams are skipped without a try
  // at the decoder.
  for (int packets = 0; packets < 2000;) {
    if (!flushing) {
      const int rc = av_read_frame(in.p, pkt.p);
      if (rc < 0) {
        // At the end of the file the null packet makes the decoder release the frames it holds
        // back, so a very short clip still gets its thumbnail.
        flushing = true;
        avcodec_send_packet(dec.p, nullptr);
      } else {
        const bool mine = pkt.p->stream_index == idx;
        if (mine) {
          ++packets;
          avcodec_send_packet(dec.p, pkt.p);
        }
        av_packet_unref(pkt.p);
        if (!mine) continue;
      }
    }
    const int rc = avcodec_receive_frame(dec.p, frame.p);
    if (rc == 0) {
      r.thumb = thumbOf(frame.p, rotation);
      break;
    }
    if (rc != AVERROR(EAGAIN)) break;
    if (flushing) break;
  }
  return r;
}

void compress(const CompressJob& job, const std::function<void(double)>& progress,
              const std::atomic<bool>& cancel) {
  // 4:2:0 colour is stored at half the width and height, so a side under 2 pixels has no whole
  // colour sample.
  if (job.width < 2 || job.height < 2 || job.width > kMaxSide || job.height > kMaxSide || job.bitrate <= 0) {
    fail("Неверные размеры видео");
  }
  FormatIn in;
  openInput(in, job.input);
  VideoPath v;
  v.inIndex = av_find_best_stream(in.p, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (v.inIndex < 0) fail("В файле нет видео");
  AVStream* ist = in.p->streams[v.inIndex];
  openDecoder(v.dec, ist);
  const int rotation = rotationOf(ist);
  const double total = durationOf(in.p, ist);
  const int64_t startUs = in.p->start_time == AV_NOPTS_VALUE ? 0 : in.p->start_time;

  FormatOut out;
  // The muxer reopens its url to move the index to the front.
  check(avformat_alloc_output_context2(&out.p, nullptr, "mp4", fileUrl(job.output).constData()),
        "Не удалось записать видео");

  const AVCodec* codec = h264Encoder();
  if (!codec) fail("Нет кодека для сжатия видео");
  v.enc.p = avcodec_alloc_context3(codec);
  if (!v.enc.p) fail("Не хватило памяти");
  const bool sideways = rotation == 90 || rotation == 270;
  // Frames are encoded as stored, unturned, and the display matrix copied below turns them on
  // playback. A job for 720x1280 on a video turned by 90 therefore encodes 1280x720.
  v.enc.p->width = sideways ? job.height : job.width;
  v.enc.p->height = sideways ? job.width : job.height;
  v.enc.p->pix_fmt = AV_PIX_FMT_YUV420P;
  v.enc.p->time_base = ist->time_base;
  const AVRational fps = av_guess_frame_rate(in.p, ist, nullptr);
  if (fps.num > 0 && fps.den > 0) v.enc.p->framerate = fps;
  // A key frame at least every two seconds or so: 29.97 frames per second gives 59, and an unknown
  // rate gives 50.
  v.enc.p->gop_size = fps.num > 0 && fps.den > 0 ? std::max(1, int(2 * av_q2d(fps))) : 50;
  v.enc.p->bit_rate = job.bitrate;
  // A job at 2,000,000 bit/s may peak at 3,000,000 within a buffer of 4,000,000 bits. The buffer
  // field is an int, hence the cap on the next line.
  v.enc.p->rc_max_rate = job.bitrate * 3 / 2;
  v.enc.p->rc_buffer_size = int(std::min<qint64>(job.bitrate * 2, INT32_MAX));
  v.enc.p->sample_aspect_ratio = AVRational{1, 1};
  v.enc.p->thread_count = 0;
  if (out.p->oformat->flags & AVFMT_GLOBALHEADER) v.enc.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* encOpts = nullptr;
  if (QLatin1String(codec->name) == QLatin1String("libx264")) av_dict_set(&encOpts, "preset", "veryfast", 0);
  const int opened = avcodec_open2(v.enc.p, codec, &encOpts);
  av_dict_free(&encOpts);
  check(opened, "Нет кодека для сжатия видео");
  v.out = avformat_new_stream(out.p, nullptr);
  if (!v.out) fail("Не хватило памяти");
  // Comes after avcodec_open2, because opening the encoder fills in the setup data that the header
  // needs.
  check(avcodec_parameters_from_context(v.out->codecpar, v.enc.p), "Не удалось записать видео");
  v.out->time_base = v.enc.p->time_base;
  // A rotation other than 0 means rotationOf has found a whole matrix, so the pointer and size
  // read here are valid.
  if (rotation) {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(ist, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (uint8_t* copy = av_stream_new_side_data(v.out, AV_PKT_DATA_DISPLAYMATRIX, size)) {
      memcpy(copy, m, size);
    }
  }

  AudioPath a;
  // Must run before avformat_write_header, as the MP4 muxer takes no new streams afterwards.
  setUpAudio(a, in.p, out.p);

  // From here on a partial output exists; it goes whenever the run does not finish.
  struct Cleanup {
    const QString& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) QFile::remove(path);
    }
  } cleanup{job.output};
  check(avio_open(&out.p->pb, out.p->url, AVIO_FLAG_WRITE), "Не удалось записать видео");
  AVDictionary* muxOpts = nullptr;
  av_dict_set(&muxOpts, "movflags", "+faststart", 0);
  const int header = avformat_write_header(out.p, &muxOpts);
  av_dict_free(&muxOpts);
  check(header, "Не удалось записать видео");

  // One start time, in microseconds, is converted to the ticks of each stream, so picture and
  // sound shift equally and stay in step. 1,400,000 µs at 1/90000 s per tick is 126000.
  const int64_t videoStart = av_rescale_q(startUs, AV_TIME_BASE_Q, ist->time_base);
  const int64_t audioStart =
      a.inIndex >= 0 ? av_rescale_q(startUs, AV_TIME_BASE_Q, in.p->streams[a.inIndex]->time_base) : 0;
  Packet pkt;
  Frame frame;
  auto receiveVideo = [&] {
    for (;;) {
      const int rc = avcodec_receive_frame(v.dec.p, frame.p);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "Не удалось прочитать видео");
      encodeVideoFrame(v, frame.p, videoStart, out.p);
      if (total > 0 && v.lastPts != AV_NOPTS_VALUE) {
        // Stamp 450000 at 1/90000 s per tick is 5 s, or 0.5 of a 10 s video. The clamp covers
        // files that run longer than their stated duration.
        progress(std::clamp(v.lastPts * av_q2d(ist->time_base) / total, 0.0, 1.0));
      }
      av_frame_unref(frame.p);
    }
  };
  auto receiveAudio = [&] {
    for (;;) {
      const int rc = avcodec_receive_frame(a.dec.p, frame.p);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) return;  // a damaged sound frame is skipped
      pushAudio(a, frame.p, audioStart);
      av_frame_unref(frame.p);
      drainAudio(a, out.p, false);
    }
  };

  while (av_read_frame(in.p, pkt.p) >= 0) {
    if (cancel.load()) throw VideoWorkCancelled();
    if (pkt.p->stream_index == v.inIndex) {
      // A damaged packet is dropped; the decoder picks up at the next key frame.
      avcodec_send_packet(v.dec.p, pkt.p);
      // Taking out every ready frame after each packet keeps the decoder able to accept the next
      // one.
      receiveVideo();
    } else if (pkt.p->stream_index == a.inIndex) {
      avcodec_send_packet(a.dec.p, pkt.p);
      receiveAudio();
    }
    av_packet_unref(pkt.p);
  }
  // The last look at the flag: a cancel that comes during the flush or the trailer has no effect.
  if (cancel.load()) throw VideoWorkCancelled();
  // Each stage is flushed into the next: decoder, then encoder. The sound below does the same with
  // its resampler and FIFO in between; another order would cut off the end.
  avcodec_send_packet(v.dec.p, nullptr);
  receiveVideo();
  encode(v.enc.p, nullptr, out.p, v.out);
  if (a.inIndex >= 0) {
    avcodec_send_packet(a.dec.p, nullptr);
    receiveAudio();
    pushAudio(a, nullptr, audioStart);
    drainAudio(a, out.p, true);
    encode(a.enc.p, nullptr, out.p, a.out);
  }
  if (v.lastPts == AV_NOPTS_VALUE) fail("В видео нет ни одного кадра");
  check(av_write_trailer(out.p), "Не удалось записать видео");
  // Closing writes out buffered bytes, so a full disk may show up only here. The output is kept
  // only after this succeeds.
  check(avio_closep(&out.p->pb), "Не удалось записать видео");
  cleanup.keep = true;
}

namespace {

const AVCodec* voiceEncoder(VoiceCodec codec) {
  if (codec == VoiceCodec::aac) return avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (auto c = avcodec_find_encoder_by_name("libopus")) return c;
  return avcodec_find_encoder(AV_CODEC_ID_OPUS);
}

}  // namespace

// Tells that an encoder is present; encodeVoice can still fail to open it with the job's settings.
bool canEncodeVoice(VoiceCodec codec) { return voiceEncoder(codec) != nullptr; }

void encodeVoice(const VoiceJob& job) {
  quietLogs();
  if (job.inputRate <= 0 || job.channels < 1 || job.channels > 2 || job.bitRate <= 0) fail("Неверный звук");
  const AVCodec* codec = voiceEncoder(job.codec);
  if (!codec) fail("Нет кодека для записи звука");
  QFile in(job.input);
  if (!in.open(QIODevice::ReadOnly)) fail("Не удалось прочитать запись");

  // Declared before out and so destroyed after it: the file is closed by the time it is removed.
  struct Cleanup {
    QString path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) QFile::remove(path);
    }
  } cleanup{job.output};
  FormatOut out;
  check(avformat_alloc_output_context2(&out.p, nullptr, job.codec == VoiceCodec::aac ? "mp4" : "ogg",
                                       fileUrl(job.output).constData()),
        "Не удалось записать звук");
  AudioPath a;
  a.enc.p = avcodec_alloc_context3(codec);
  if (!a.enc.p) fail("Не хватило памяти");
  av_channel_layout_default(&a.enc.p->ch_layout, job.channels);
  // Takes the requested rate if listed, else the first one. With 48000, 24000 and 16000 on the
  // list, 16000 stays and 44100 becomes 48000.
  int rate = 0;
  for (const int* r = codec->supported_samplerates; r && *r; ++r) {
    if (*r == job.sampleRate || rate == 0) rate = *r;
  }
  a.enc.p->sample_rate = rate > 0 ? rate : job.sampleRate;
  // The encoder's first listed format is taken; the resampler converts the 16-bit input to
  // whatever that is.
  a.enc.p->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  a.enc.p->bit_rate = job.bitRate;
  a.enc.p->time_base = AVRational{1, a.enc.p->sample_rate};
  // FFmpeg's own Opus encoder, the fallback in voiceEncoder, is marked experimental and does not
  // open without this.
  a.enc.p->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  if (out.p->oformat->flags & AVFMT_GLOBALHEADER) a.enc.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(a.enc.p, codec, nullptr), "Нет кодека для записи звука");
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, job.channels);
  check(swr_alloc_set_opts2(&a.swr.p, &a.enc.p->ch_layout, a.enc.p->sample_fmt, a.enc.p->sample_rate, &inLayout,
                            AV_SAMPLE_FMT_S16, job.inputRate, 0, nullptr),
        "Не удалось сжать звук");
  check(swr_init(a.swr.p), "Не удалось сжать звук");
  a.fifo.p = av_audio_fifo_alloc(a.enc.p->sample_fmt, job.channels, 4096);
  if (!a.fifo.p) fail("Не хватило памяти");
  a.out = avformat_new_stream(out.p, nullptr);
  if (!a.out) fail("Не хватило памяти");
  check(avcodec_parameters_from_context(a.out->codecpar, a.enc.p), "Не удалось сжать звук");
  a.out->time_base = a.enc.p->time_base;
  check(avio_open(&out.p->pb, fileUrl(job.output).constData(), AVIO_FLAG_WRITE), "Не удалось записать звук");
  check(avformat_write_header(out.p, nullptr), "Не удалось записать звук");

  const int frameBytes = 2 * job.channels;
  constexpr int kChunk = 4096;
  for (;;) {
    const QByteArray pcm = in.read(qint64(kChunk) * frameBytes);
    // Whole samples only: a stereo sample takes 4 bytes, so a last read of 10 bytes gives 2
    // samples and drops 2 bytes.
    const int samples = int(pcm.size() / frameBytes);
    if (samples <= 0) break;
    Frame f;
    f.p->nb_samples = samples;
    f.p->format = AV_SAMPLE_FMT_S16;
    f.p->sample_rate = job.inputRate;
    check(av_channel_layout_copy(&f.p->ch_layout, &inLayout), "Не хватило памяти");
    check(av_frame_get_buffer(f.p, 0), "Не хватило памяти");
    std::memcpy(f.p->data[0], pcm.constData(), size_t(samples) * frameBytes);
    pushAudio(a, f.p, 0);
    drainAudio(a, out.p, false);
  }
  // Empties the resampler, then the FIFO with its short last frame, then the encoder, before the
  // trailer closes the file.
  pushAudio(a, nullptr, 0);
  drainAudio(a, out.p, true);
  encode(a.enc.p, nullptr, out.p, a.out);
  check(av_write_trailer(out.p), "Не удалось записать звук");
  check(avio_closep(&out.p->pb), "Не удалось записать звук");
  cleanup.keep = true;
}

}  // namespace pelk::video
