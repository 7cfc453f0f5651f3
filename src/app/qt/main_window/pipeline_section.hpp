#pragma once
// The main window's "Streaming Pipeline" group: "Auto", "Direct" or
// "Upscale", the pipeline the coordinator resolved for this computer,
// whether the stream adapts to the link and the computer, the pointer
// section it is given, and while a session runs a note that changes restart
// capture.
//
// Shows: the preference and adaptation choice it was last given (or the
// user chose), the resolved pipeline's name and whether a session runs.
// Emits: onPipelineChosen when the user picks a pipeline, onAdaptationChosen
// when the user switches adaptation.
// Settings: reads streamingPipelinePreference and adaptStream when made;
// writes them as the user changes them, before emitting.
//
// Threads: the main queue (the Qt event loop) only.

#include <functional>
#include <string>

#include <QGroupBox>

#include "app/qt/sender_settings.hpp"
#include "protocol/network_protocol.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;

namespace pravex {

class PipelineSection final : public QGroupBox {
public:
    using Preference = NetworkProtocol::StreamingPipelinePreference;

    // `pointerSection` is shown between the resolved pipeline and the note.
    PipelineSection(SettingsStore& settings, QWidget* pointerSection, QWidget* parent = nullptr);

    // What the coordinator holds; the controls follow.
    void setChoice(Preference preference);
    void setAdaptation(bool on);
    // "Native Direct" or "Adaptive Upscale".
    void setResolvedPipeline(const std::string& name);
    void setSessionActive(bool active);

    std::function<void(Preference)> onPipelineChosen;
    std::function<void(bool)> onAdaptationChosen;

private:
    void updateControls();

    SettingsStore& settings_;
    Preference preference_;
    bool adapts_ = true;
    std::string resolvedPipeline_ = "-";
    bool sessionActive_ = false;

    QButtonGroup* pipelineGroup_ = nullptr;
    QLabel* resolvedPipelineLabel_ = nullptr;
    QCheckBox* adaptToggle_ = nullptr;
    QLabel* restartNote_ = nullptr;
};

} // namespace pravex
