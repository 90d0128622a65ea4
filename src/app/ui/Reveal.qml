import QtQuick

// Shows its one child while `shown`: the child fades in as the space it takes opens (with
// `slide`, it also moves down from the top edge) and goes back out the same way. A change made
// while the reveal is not on screen is made at once.
//   Reveal { shown: model.showManualSettings; slide: true; duration: Motion.accountPanel; GridLayout {...} }
Item {
    id: root

    property bool shown: false
    property bool slide: false
    required property int duration
    default property Item content

    // 0 hidden, 1 shown; the animations run on this alone.
    property real progress: shown ? 1 : 0
    Behavior on progress {
        enabled: root.parent !== null && root.parent.visible
        EaseInOut { duration: root.duration }
    }

    visible: progress > 0
    clip: progress < 1
    opacity: progress
    implicitWidth: content ? content.implicitWidth : 0
    implicitHeight: content ? content.implicitHeight * progress : 0

    onContentChanged: {
        if (!content) return;
        content.parent = root;
        content.width = Qt.binding(() => root.width);
        content.y = Qt.binding(() => root.slide ? -(1 - root.progress) * root.content.implicitHeight : 0);
    }
}
