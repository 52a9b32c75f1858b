/// <reference types="vite/client" />

// Link addresses from the build settings file (see vite.config.ts).
declare const __DISCORD_INVITE_URL__: string;
declare const __WEBSITE_URL__: string;
declare const __CLIENT_DOWNLOAD_URL__: string;
declare const __PAYMENT_URL__: string;
