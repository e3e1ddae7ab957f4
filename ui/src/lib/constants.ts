/** How long menus, popovers, pickers and the folder menu stay mounted while they animate out. */
export const EXIT_FAST_MS = 120;
/** The same for dialogs, toasts, notices and the floating windows' hide animation. */
export const EXIT_MS = 180;
/** Waveform resolution asked of the back end unless the caller names another. */
export const WAVEFORM_BINS = 1500;
/** The service's site, named in the welcome screen's browser note (the back end opens it). */
export const SERVICE_SITE_HOST = "sorvalen.app";
