import QtQuick
import Vellumtide.Ui
import Vellumtide.Onboarding

// The wizard's root: one screen for the coordinator's current step, sliding in from the
// trailing edge while the previous one leaves toward the leading edge. Made by the wizard's
// window with the application's handle; dismissRequested() closes the window, and destroying the
// view with its window reports an unfinished wizard as skipped (the coordinator goes with it).
Item {
    id: root

    required property AppHandle app
    signal dismissRequested()

    implicitWidth: 520
    implicitHeight: 720
    clip: true

    readonly property alias coordinator: coordinator
    // The screen on show (the one sliding in, during a change).
    property Item screen: null
    property Item leaving: null

    OnboardingCoordinator {
        id: coordinator
        app: root.app
        onDismissRequested: root.dismissRequested()
        onCurrentStepChanged: root.showCurrentStep(true)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    readonly property var screens: ({
        welcome: welcomeScreen,
        modelDownload: modelDownloadScreen,
        accountConnection: accountConnectionScreen,
        customizePrompt: customizePromptScreen,
        inboxCleanup: inboxCleanupScreen,
        completion: completionScreen
    })
    Component { id: welcomeScreen; WelcomeView {} }
    Component { id: modelDownloadScreen; ModelDownloadView {} }
    Component { id: accountConnectionScreen; AccountConnectionView {} }
    Component { id: customizePromptScreen; CustomizePromptView {} }
    Component { id: inboxCleanupScreen; InboxCleanupView {} }
    Component { id: completionScreen; CompletionView {} }

    function showCurrentStep(animated) {
        slide.complete();
        const component = screens[coordinator.currentStepName];
        const next = component.createObject(root, {
            coordinator: coordinator,
            x: animated ? root.width : 0
        });
        next.width = Qt.binding(() => root.width);
        next.height = Qt.binding(() => root.height);
        next.objectName = coordinator.currentStepName + "Screen";
        leaving = screen;
        screen = next;
        if (animated && leaving) {
            slideOut.target = leaving;
            slideOut.to = -root.width;
            slideIn.target = next;
            slide.start();
        } else {
            finishSlide();
        }
    }

    function finishSlide() {
        if (leaving) {
            leaving.destroy();
            leaving = null;
        }
        if (screen) screen.x = 0;
    }

    ParallelAnimation {
        id: slide
        EaseInOut { id: slideOut; property: "x"; duration: Motion.stepSlide }
        EaseInOut { id: slideIn; property: "x"; to: 0; duration: Motion.stepSlide }
        onFinished: root.finishSlide()
    }

    Component.onCompleted: {
        coordinator.appear();
        showCurrentStep(false);
    }
}
