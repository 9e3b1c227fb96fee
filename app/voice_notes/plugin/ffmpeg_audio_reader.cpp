/*
 * Decodes the audio stream of a file with FFmpeg and resamples it to 16-bit mono at the rate asked
 * for, all in memory. Packets of the chosen stream go to the decoder, its frames through the
 * resampler, and the samples onto one growing vector. A read or decode error gives nullopt rather
 * than the samples gathered so far.
 */
#include "voice_notes/plugin/voice_plugin.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace velta {

namespace {

struct Decoder {
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    SwrContext *resampler = nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    // Each of these calls accepts a pointer that is still null, so readMono() may return at
    // whatever step it has reached.
    ~Decoder()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

} // namespace

std::optional<std::vector<std::int16_t>> VoicePlugin::readMono(const QString &path, int sampleRate)
{
    Decoder d;
    const QByteArray file = path.toUtf8();
    if (avformat_open_input(&d.format, file.constData(), nullptr, nullptr) < 0)
        return std::nullopt;
    if (avformat_find_stream_info(d.format, nullptr) < 0)
        return std::nullopt;
    const AVCodec *decoder = nullptr;
    const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder)
        return std::nullopt;
    d.codec = avcodec_alloc_context3(decoder);
    if (avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(d.codec, decoder, nullptr) < 0)
        return std::nullopt;

    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    if (swr_alloc_set_opts2(&d.resampler, &mono, AV_SAMPLE_FMT_S16, sampleRate, &d.codec->ch_layout,
                            d.codec->sample_fmt, d.codec->sample_rate, 0, nullptr) < 0 ||
        swr_init(d.resampler) < 0)
        return std::nullopt;

    std::vector<std::int16_t> out;
    auto convert = [&](const AVFrame *frame) {
        // An upper bound that counts samples the resampler still holds. The vector grows by it and
        // is trimmed to what really came: 1024 samples at 44100 Hz make about 372 at 16000 Hz.
        const int room = swr_get_out_samples(d.resampler, frame ? frame->nb_samples : 0);
        if (room <= 0)
            return true;
        const std::size_t at = out.size();
        out.resize(at + std::size_t(room));
        auto *dst = reinterpret_cast<std::uint8_t *>(out.data() + at);
        // Null input makes the resampler give up what it has buffered.
        const int n = swr_convert(d.resampler, &dst, room, frame ? const_cast<const std::uint8_t **>(frame->extended_data) : nullptr,
                                  frame ? frame->nb_samples : 0);
        if (n < 0)
            return false;
        out.resize(at + std::size_t(n));
        return true;
    };
    auto drain = [&] {
        int rc;
        while ((rc = avcodec_receive_frame(d.codec, d.frame)) >= 0) {
            if (!convert(d.frame))
                return false;
            av_frame_unref(d.frame);
        }
        // EAGAIN means the decoder wants another packet, EOF that it is flushed; other codes are
        // real errors.
        return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
    };

    int rc;
    while ((rc = av_read_frame(d.format, d.packet)) >= 0) {
        if (d.packet->stream_index == stream) {
            const int sent = avcodec_send_packet(d.codec, d.packet);
            av_packet_unref(d.packet);
            if (sent < 0 || !drain())
                return std::nullopt;
        } else {
            av_packet_unref(d.packet);
        }
    }
    if (rc != AVERROR_EOF)
        return std::nullopt;
    // A null packet flushes the decoder. Its last frames must pass through the resampler before
    // that is flushed in turn, or the end of the recording would be lost.
    avcodec_send_packet(d.codec, nullptr);
    if (!drain() || !convert(nullptr))
        return std::nullopt;
    return out;
}

} // namespace velta
