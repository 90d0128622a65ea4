import QtQuick
import QtQuick.Controls

// A switch that always shows `value`, the state its view model holds. A click does not flip it
// by itself: it asks for the change with `requested`, and the switch moves when the view model
// publishes the new value (at once, later, or never, as the view model decides).
Switch {
    id: control

    property bool value
    signal requested(bool on)

    checked: control.value
    padding: 0
    opacity: enabled ? 1 : 0.45
    onToggled: {
        const wanted = control.checked;
        control.checked = Qt.binding(function() { return control.value; });
        control.requested(wanted);
    }
}
