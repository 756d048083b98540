#pragma once

#include <vector>

#include "present/d3d/d3d_frame_renderer.h"
#include "present/geometry/matrix.h"

namespace quorvel {

// The default frame renderer: the frame as one textured rectangle, fitted into the
// pane with its aspect ratio kept or stretched over it, zoomed to a view port, and,
// when the pane is much smaller than the frame, drawn from a chain of halved copies
// so that the sampler never minifies by more than two. No lock of its own: its pane
// serialises every call.
class D3dPlainFrameRenderer : public D3dFrameRenderer {
public:
    // The quad: four vertices of 20 bytes.
    static constexpr uint32_t kVertexBufferBytes = 80;

    D3dPlainFrameRenderer();

    void setDevice(ComPtr<d3d9::IDirect3DDevice9> device) override;
    void releaseDeviceResources() override;
    void update(const BasicRectSize<int>& videoSize, const BasicRectangle<int>& position) override;
    void draw(ComPtr<d3d9::IDirect3DTexture9> texture) override;
    void setFillMode(fillmode::FillMode mode) override { fillMode_ = mode; }
    fillmode::FillMode getFillMode() override { return fillMode_; }
    void setViewPort(const BasicRectangle<double>& viewPort) override { viewPort_ = viewPort; }
    BasicRectangle<double> getViewPort() override { return viewPort_; }
    BasicRectangle<int> getVideoPosition() override { return videoPosition_; }

private:
    void fillVertexBuffer();
    static Matrix projectionOf(const BasicRectangle<double>& source);
    bool visiblePart(BasicRectangle<int>& shown, Matrix& projection);
    // The texture to draw for a destination of `destination`: the frame texture or the
    // last halving whose both dimensions still exceed the destination's.
    ComPtr<d3d9::IDirect3DTexture9> scaleToBestSize(ComPtr<d3d9::IDirect3DTexture9> texture,
                                                    d3d9::Format format,
                                                    const BasicRectSize<int>& source,
                                                    const BasicRectSize<int>& destination);
    // StretchRect of level 0 of `source` onto all of level 0 of `dest`, linear
    // filter; logs and answers the first failing result.
    win32::HRESULT stretchToTexture(d3d9::IDirect3DTexture9* source, d3d9::IDirect3DTexture9* dest);

    ComPtr<d3d9::IDirect3DDevice9> device_;
    ComPtr<d3d9::IDirect3DVertexBuffer9> vertexBuffer_;
    std::vector<ComPtr<d3d9::IDirect3DTexture9>> mipmapCache_;
    BasicRectSize<int> cachedSize_;
    // The frame's part that fills the video position, normalised to 0..1.
    BasicRectangle<double> projectedSource_{0.0, 0.0, 1.0, 1.0};
    Matrix projection_;
    Matrix view_;
    BasicRectangle<double> viewPort_{0.0, 0.0, 1.0, 1.0};
    BasicRectangle<int> videoPosition_;
    fillmode::FillMode fillMode_ = fillmode::KeepAspectRatio;
};

}  // namespace quorvel
