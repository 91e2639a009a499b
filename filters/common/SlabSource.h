#pragma once

// How writeImage writes an image handed over to it (WriteImage.hxx): the
// toolkit's writer asks for the image slab by slab, and the memory of the
// slabs it has written goes back to the system while it writes the rest.

#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include <itkImageSource.h>
#include <itkMacro.h>

// Serves the slabs of an image along its last axis, each a view of the
// image's own buffer (no copy), whatever region is asked for, enlarged to
// whole slabs. Asking for a slab gives back to the system the whole huge
// pages (2 MiB) of the image that lie before it: the writer asks for the
// slabs in order and has written those, and the page cache it fills next can
// take their place while they are still at hand, instead of memory the
// system must first find. So a slab that starts before the last one asked
// for is refused; the whole region asked for at once is the whole image.
template <typename TImage>
class SlabSource : public itk::ImageSource<TImage> {
public:
  ITK_DISALLOW_COPY_AND_MOVE(SlabSource);
  using Self = SlabSource;
  using Superclass = itk::ImageSource<TImage>;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self)

  // The image, whose buffer holds its whole region, and of which the source
  // is to be the only owner.
  void SetImage(typename TImage::Pointer image) {
    m_Image = std::move(image);
    m_Kept = m_Image->GetLargestPossibleRegion().GetIndex(Last);
    m_GivenBack = reinterpret_cast<std::uintptr_t>(m_Image->GetBufferPointer());
    this->Modified();
  }

protected:
  static constexpr unsigned int Last = TImage::ImageDimension - 1;

  SlabSource() = default;
  ~SlabSource() override = default;

  void GenerateOutputInformation() override { this->GetOutput()->CopyInformation(m_Image); }

  // Only whole slabs lie together in the buffer.
  void EnlargeOutputRequestedRegion(itk::DataObject*) override {
    TImage* output = this->GetOutput();
    auto region = output->GetRequestedRegion();
    const auto& whole = m_Image->GetLargestPossibleRegion();
    for (unsigned int axis = 0; axis < Last; ++axis) {
      region.SetIndex(axis, whole.GetIndex(axis));
      region.SetSize(axis, whole.GetSize(axis));
    }
    output->SetRequestedRegion(region);
  }

  void AllocateOutputs() override {}

  void GenerateData() override {
    TImage* output = this->GetOutput();
    const auto region = output->GetRequestedRegion();
    const auto first = region.GetIndex(Last);
    if (first < m_Kept) {
      itkExceptionMacro("slab " << first << " of the image was asked for after slab " << m_Kept
                                << ", whose memory is given back");
    }
    m_Kept = first;
    auto* slab = m_Image->GetBufferPointer() + m_Image->ComputeOffset(region.GetIndex());
    giveBackBefore(reinterpret_cast<std::uintptr_t>(slab));
    auto view = TImage::PixelContainer::New();
    view->SetImportPointer(slab, region.GetNumberOfPixels(), false);
    output->SetBufferedRegion(region);
    output->SetPixelContainer(view);
  }

private:
  void giveBackBefore(std::uintptr_t slab) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{1} << 21;
    const std::uintptr_t start = (m_GivenBack + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = slab & ~(hugePage - 1);
    if (end > start) {
      madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
      m_GivenBack = end;
    }
  }

  typename TImage::Pointer m_Image;
  // The first slab of the last request, and the end of the memory given back.
  itk::IndexValueType m_Kept = 0;
  std::uintptr_t m_GivenBack = 0;
};
