/*
 * Passes every decoder call on to a shared implementation object, which decodes on pool threads.
 * The facade owns the executor and a share in the implementation, whose tasks are bound before the
 * first call can reach it. A caller queues samples, hears of results through its handler, then
 * uses getFrame and frameRead in turn so that decoding can go on.
 */
#include "decode/pool/thread_pool_decoder.h"

namespace quorvel {

ThreadPoolDecoder::ThreadPoolDecoder(std::shared_ptr<Reactor> reactor,
                                     std::shared_ptr<Executor> executor,
                                     std::shared_ptr<DecoderDriver> driver,
                                     mtype::MediaType mediaType, mtype::CodecType codecType)
    : executor_(std::move(executor)),
      impl_(std::make_shared<ThreadPoolDecoderImpl>(std::move(reactor), *executor_,
                                                    std::move(driver), mediaType, codecType)) {
    // Not possible inside the implementation's constructor: a weak pointer to it exists only once
    // make_shared has returned.
    impl_->bindTasks();
}

ThreadPoolDecoder::~ThreadPoolDecoder() {
    impl_->clearDecodeHandler();
}

void ThreadPoolDecoder::setDecodeHandler(DecodeHandler* handler) {
    impl_->setDecodeHandler(handler);
}

void ThreadPoolDecoder::clearDecodeHandler() {
    impl_->clearDecodeHandler();
}

mtype::CodecType ThreadPoolDecoder::getCodecType() {
    return impl_->getCodecType();
}

void ThreadPoolDecoder::setTrackInfo(const TrackInfo& info) {
    impl_->setTrackInfo(info);
}

bool ThreadPoolDecoder::queueSample(MediaSamplePtr sample) {
    return impl_->queueSample(std::move(sample));
}

void ThreadPoolDecoder::flush() {
    impl_->flush();
}

MediaFramePtr ThreadPoolDecoder::getFrame() {
    return impl_->getFrame();
}

// getFrame leaves the frame in the slot; this call empties it and lets the next pass decode.
void ThreadPoolDecoder::frameRead() {
    impl_->frameRead();
}

Duration ThreadPoolDecoder::getDecodeTime() {
    return impl_->getDecodeTime();
}

void ThreadPoolDecoder::clear() {
    impl_->clear();
}

bool ThreadPoolDecoder::isFlushed() {
    return impl_->isFlushed();
}

void ThreadPoolDecoder::setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer) {
    impl_->setFrameTransformer(transformer);
}

void ThreadPoolDecoder::stop(bool wait) {
    impl_->stop(wait);
}

}  // namespace quorvel
