/*
 * Encodes mono samples to AAC and writes them into an MPEG-4 audio file with FFmpeg. open() sets
 * up muxer, codec, output file and a reusable frame in that order, write() gathers samples and
 * encodes each whole frame, and finish() pads the rest, drains the encoder and closes the file. A
 * failure in any of them goes through fail() and leaves isOpen() false until another open().
 */
#include "voice_notes/plugin/voice_plugin.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <vector>

namespace velta {

namespace {

class FfmpegAacEncoder final : public AudioEncoder {
public:
    bool open(const QString &path, int sampleRate, int bitRate) override;
    bool write(std::span<const std::int16_t> samples) override;
    bool finish() override;
    bool isOpen() const override;
    QString error() const override { return m_error; }

private:
    struct Impl;
    bool encodeFrame(bool flush);
    bool fail(const QString &what, int code);

    std::unique_ptr<Impl> d;
    QString m_error;
};

// Owns the FFmpeg objects of one file. Some may still be null when open() stops half-way, and the
// destructor copes with that.
struct FfmpegAacEncoder::Impl {
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    AVStream *stream = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    std::vector<float> pending; // samples not yet making up a whole frame
    std::int64_t nextPts = 0;
    bool headerWritten = false;
    bool failed = false;

    ~Impl()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            // After a good finish() pb is already closed and null; otherwise it is closed here,
            // before the context that holds it goes.
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

bool FfmpegAacEncoder::isOpen() const
{
    return d && !d->failed;
}

// Returns false so that callers can report and leave in one statement. Marking the state as failed
// makes later write() and finish() calls stop at isOpen().
bool FfmpegAacEncoder::fail(const QString &what, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    m_error = what + QStringLiteral(": ") + QString::fromUtf8(text);
    if (d)
        d->failed = true;
    return false;
}

bool FfmpegAacEncoder::open(const QString &path, int sampleRate, int bitRate)
{
    // The encoder's statistics are not news; its errors come back as return codes.
    av_log_set_level(AV_LOG_ERROR);
    d = std::make_unique<Impl>();
    m_error.clear();
    const QByteArray file = path.toUtf8();
    int rc = avformat_alloc_output_context2(&d->format, nullptr, "ipod", file.constData());
    if (rc < 0 || !d->format)
        return fail(QStringLiteral("m4a muxer"), rc);
    const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac)
        return fail(QStringLiteral("AAC encoder"), AVERROR_ENCODER_NOT_FOUND);
    d->codec = avcodec_alloc_context3(aac);
    d->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    d->codec->sample_rate = sampleRate;
    d->codec->bit_rate = bitRate;
    av_channel_layout_default(&d->codec->ch_layout, 1);
    // One tick per sample, so timestamps are plain sample counts.
    d->codec->time_base = AVRational{1, sampleRate};
    // Some containers want the codec's setup data in their header rather than in the stream, and
    // the codec must know this before it is opened.
    if (d->format->oformat->flags & AVFMT_GLOBALHEADER)
        d->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(d->codec, aac, nullptr)) < 0)
        return fail(QStringLiteral("AAC encoder"), rc);

    d->stream = avformat_new_stream(d->format, nullptr);
    d->stream->time_base = d->codec->time_base;
    if ((rc = avcodec_parameters_from_context(d->stream->codecpar, d->codec)) < 0)
        return fail(QStringLiteral("stream"), rc);
    if ((rc = avio_open(&d->format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(QStringLiteral("open ") + path, rc);
    // This may change the stream's time base, hence the rescaling in encodeFrame().
    if ((rc = avformat_write_header(d->format, nullptr)) < 0)
        return fail(QStringLiteral("header"), rc);
    d->headerWritten = true;

    d->frame = av_frame_alloc();
    d->frame->format = AV_SAMPLE_FMT_FLTP;
    d->frame->sample_rate = sampleRate;
    // The frame size is known only once avcodec_open2() has run.
    d->frame->nb_samples = d->codec->frame_size;
    av_channel_layout_copy(&d->frame->ch_layout, &d->codec->ch_layout);
    if ((rc = av_frame_get_buffer(d->frame, 0)) < 0)
        return fail(QStringLiteral("frame"), rc);
    d->packet = av_packet_alloc();
    return true;
}

bool FfmpegAacEncoder::write(std::span<const std::int16_t> samples)
{
    if (!isOpen())
        return false;
    // -32768 becomes -1.0 and 16384 becomes 0.5, inside the range float samples use.
    for (std::int16_t s : samples)
        d->pending.push_back(float(s) / 32768.0f);
    const std::size_t frameSize = std::size_t(d->codec->frame_size);
    // With a frame size of 1024, 2500 pending samples make two frames and leave 452 for the next
    // write() or finish().
    while (d->pending.size() >= frameSize)
        if (!encodeFrame(false))
            return false;
    return true;
}

// Encodes one frame from the pending samples (a short, zero-padded one when flushing),
// or with `flush` and nothing pending, drains the encoder; writes every packet out.
bool FfmpegAacEncoder::encodeFrame(bool flush)
{
    int rc = 0;
    const std::size_t frameSize = std::size_t(d->codec->frame_size);
    if (!d->pending.empty()) {
        // The encoder may still hold the buffer of the last frame; the frame then gets a copy of
        // its own, so samples in use are not overwritten.
        if ((rc = av_frame_make_writable(d->frame)) < 0)
            return fail(QStringLiteral("frame"), rc);
        const std::size_t n = std::min(frameSize, d->pending.size());
        auto *out = reinterpret_cast<float *>(d->frame->data[0]);
        std::copy_n(d->pending.begin(), n, out);
        std::fill(out + n, out + frameSize, 0.0f);
        d->pending.erase(d->pending.begin(), d->pending.begin() + std::ptrdiff_t(n));
        d->frame->nb_samples = int(frameSize);
        d->frame->pts = d->nextPts;
        d->nextPts += std::int64_t(n);
        rc = avcodec_send_frame(d->codec, d->frame);
    } else if (flush) {
        rc = avcodec_send_frame(d->codec, nullptr);
    }
    if (rc < 0)
        return fail(QStringLiteral("encode"), rc);
    while ((rc = avcodec_receive_packet(d->codec, d->packet)) >= 0) {
        av_packet_rescale_ts(d->packet, d->codec->time_base, d->stream->time_base);
        d->packet->stream_index = d->stream->index;
        const int wrc = av_interleaved_write_frame(d->format, d->packet);
        if (wrc < 0)
            return fail(QStringLiteral("write"), wrc);
    }
    // EAGAIN only means the encoder wants more input, and EOF that it is fully drained; any other
    // code is a failure.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        return fail(QStringLiteral("encode"), rc);
    return true;
}

bool FfmpegAacEncoder::finish()
{
    if (!isOpen())
        return false;
    while (!d->pending.empty())
        if (!encodeFrame(true))
            return false;
    // Nothing is pending now, so this sends the null frame that makes the encoder hand over the
    // packets it still holds.
    if (!encodeFrame(true))
        return false;
    int rc = av_write_trailer(d->format);
    if (rc < 0)
        return fail(QStringLiteral("trailer"), rc);
    // Closing here rather than in the destructor lets a failed last write be reported.
    rc = avio_closep(&d->format->pb);
    if (rc < 0)
        return fail(QStringLiteral("close"), rc);
    // From here isOpen() is false, so a further write() or finish() returns false.
    d.reset();
    return true;
}

} // namespace

std::unique_ptr<AudioEncoder> VoicePlugin::aacEncoder()
{
    return std::make_unique<FfmpegAacEncoder>();
}

} // namespace velta
