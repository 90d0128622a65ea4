import QtQuick
import Vellumtide.Onboarding

Item {
    required property OnboardingCoordinator coordinator
}
